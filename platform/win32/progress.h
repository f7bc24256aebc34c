// Upload progress shared between processes: while GetInfo reads a body whose
// page named a progress identifier, the upload object publishes how far it
// is in a table in named shared memory, where a progress object in the same
// or another worker process of the pool reads it by that identifier.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/types.h"

namespace pallun::win32 {

// A progress identifier is 1 to 32 ASCII letters, digits, '-' or '_'; any
// other text names no progress.
bool IsProgressId(TextView id);

// What a progress page sees of one identifier; all zero (and neither done
// nor failed) for one the table does not hold.
struct ProgressSnapshot {
  std::uint64_t bytes_read = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t started = 0;  // FILETIME ticks (100 ns, UTC); 0 when unknown
  std::uint64_t updated = 0;  // the last change
  Text file_name;             // the file part being read (its base name)
  bool done = false;
  bool failed = false;
};

// The entry of `id`, read under the table's lock; entries that ended more
// than kProgressKeptSeconds ago are gone. Never fails.
ProgressSnapshot ReadProgress(TextView id) noexcept;

// How long an ended upload stays readable, and how long an upload that stops
// changing (its process ended without marking it) stays readable after its
// last change.
constexpr std::uint32_t kProgressKeptSeconds = 30;
constexpr std::uint32_t kProgressStaleSeconds = 600;

// One upload object's publishing. The first Start takes an entry (the identifier's own
// if it has one, else a free or expired one; when the table is full nothing
// is published), Advance and FilePart change it while it is this object's,
// and End marks it done or failed. No member fails: progress is a display,
// and an upload never stops for it.
class UploadProgress {
 public:
  UploadProgress() = default;
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  void Start(TextView id, std::uint64_t total) noexcept;
  void Advance(std::uint64_t bytes) noexcept;
  void FilePart(TextView name) noexcept;
  // Marks the entry done, or failed when `failed` or the body ended before
  // the total was read; then this object publishes nothing until Start.
  void End(bool failed) noexcept;
  // True when the bytes read fell short of the total.
  bool Short() const { return bytes_read_ < total_; }
  bool publishing() const { return slot_ >= 0; }

 private:
  bool started_ = false;
  int slot_ = -1;
  std::uint64_t owner_ = 0;  // marks the entry as this object's
  std::uint64_t bytes_read_ = 0;
  std::uint64_t total_ = 0;
  ULONGLONG last_write_ = 0;  // GetTickCount64 of the last write of the count
};

}  // namespace pallun::win32
