// The uploads of the resumable road on disk, in a folder of their own (under
// the temporary folder): for each upload a state file ID.json (its offset,
// length, metadata, expiry and, once finished, its outcome) and a data file
// ID.data. A state file is replaced whole: written beside it, synced, then
// renamed over it, so a crash leaves the old state or the new one. The
// offset a state records is never more than its data file holds once synced
// (with fsync on: the data is synced before the state that counts it), and
// on loading it is cut to the data file's size, so an upload resumes at the
// last recorded offset, never beyond what is on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pallun::host::tus {

struct UploadState {
  std::string id;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // none: the length comes later (Upload-Defer-Length)
  std::string metadata;                 // Upload-Metadata as the client sent it
  std::int64_t expires = 0;             // seconds since the epoch
  bool partial = false;                 // Upload-Concat: partial
  std::vector<std::string> parts;       // a final upload: its partial uploads, in order
  bool finished = false;                // all of it came and its outcome is recorded
  bool expired = false;                 // removed for its age: its data is gone
  int result_status = 0;                // the outcome: the status and the JSON of its answer
  std::string result;
  // With --store, where the data is (tus_remote.h): a multipart upload of
  // whole parts, then a pending object of the bytes too few for a part.
  struct InStore {
    std::string upload_id;           // empty until the first part
    std::vector<std::string> etags;  // the parts' ETags, in order
    std::uint64_t in_parts = 0;      // the bytes in the parts
    std::uint64_t pending = 0;       // the bytes in the pending object
    std::string pending_name;        // its name: each write of it makes a new object
  } in_store;
};

// A state as its JSON text, and back (nothing when the text is not one).
std::string StateJson(const UploadState& state, const std::string& extra_json = {});
std::optional<UploadState> StateFromJson(std::string_view id, const std::string& text);

class Store {
 public:
  // The folder is created with the first upload.
  Store(std::filesystem::path folder, bool fsync);

  // A fresh id: 128 random bits as 32 hex digits.
  static std::string NewId();

  // The folder, made with the first upload (or spool file).
  void MakeFolder() const;
  // Creates the empty data file of a new upload, then its state.
  void Create(const UploadState& state);
  void Save(const UploadState& state);
  std::optional<UploadState> Load(std::string_view id) const;
  std::filesystem::path DataPath(std::string_view id) const;
  // The data file opened for writing, cut to `offset` (what lies beyond an
  // offset the state recorded was never acknowledged); -1 on failure.
  int OpenData(std::string_view id, std::uint64_t offset) const;
  // fdatasync when fsync is on.
  bool SyncData(int fd) const;
  bool fsync() const { return fsync_; }
  void RemoveData(std::string_view id) const;
  void Remove(std::string_view id) const;

  // One request at a time per upload: false when another holds it.
  bool Lock(const std::string& id);
  void Unlock(const std::string& id);

  // Unfinished uploads past their expiry lose their data and are marked
  // expired (they answer 410); expired and finished records are dropped
  // `keep` after their expiry. Returns how many uploads it expired.
  std::size_t Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds keep);

 private:
  std::filesystem::path StatePath(std::string_view id) const;
  void SyncFolder() const;

  std::filesystem::path folder_;
  bool fsync_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> locked_;
};

}  // namespace pallun::host::tus
