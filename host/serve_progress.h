// Upload progress for a second page or tab: a POST /upload?progressid=ID
// publishes how far its body has been read under ID, and GET /progress/ID
// answers the same figures the Windows shell's progress object reads, as
// JSON. The table lives in this process; an identifier is the client's own
// short token (1 to 32 ASCII letters, digits, '-' or '_'), anything else
// names no progress. An entry goes 30 seconds after its upload ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/keyed_hash.h"

namespace pallun::host::serve {

bool ValidProgressId(std::string_view id);
// The progressid parameter of a request target's query, when it is valid.
std::optional<std::string> ProgressIdOf(std::string_view target);

// How far one upload is; fed by the body's hand-off and the page.
class UploadProgress {
 public:
  explicit UploadProgress(std::uint64_t total) : total_(total), started_(std::chrono::steady_clock::now()) {}

  void Read(std::uint64_t bytes) { read_ += bytes; }
  void FileBegins(std::string name);
  // The first call counts: done, or failed (the body stopped short, the page failed).
  void End(bool failed);

  std::string Json() const;
  bool EndedBefore(std::chrono::steady_clock::time_point when) const;

 private:
  const std::uint64_t total_;  // 0: not known (a chunked body)
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> read_{0};
  mutable std::mutex mutex_;  // guards what follows
  std::string file_name_;
  bool ended_ = false;
  bool failed_ = false;
  std::chrono::steady_clock::time_point ended_at_;
};

class ProgressTable {
 public:
  // A new entry under `id` (replacing an older one of that name).
  std::shared_ptr<UploadProgress> Begin(const std::string& id, std::uint64_t total);
  // The figures of `id` as JSON; zeros for an identifier no upload published.
  std::string Json(std::string_view id);

 private:
  void Sweep();
  std::mutex mutex_;
  // Keyed by the client's identifiers: a keyed hash, so no set of them collides.
  pallun::KeyedMap<std::string, std::shared_ptr<UploadProgress>> entries_;
};

ProgressTable& ServeProgress();

}  // namespace pallun::host::serve
