// The resumable road of `pallun serve` as the connections use it: a request
// head goes in (Begin) and either an answer comes out or a transfer, into
// which the connection writes the body as it arrives (Write) and which it
// ends (End) when the body is complete or the link is gone. Runs the
// protocol (tus_protocol.h) on the store (tus_store.h) and hands finished
// uploads to the component's rules (tus_finish.h). With --store, the
// uploads live in the object store (tus_remote.h) and the folder holds only
// each request's spool. A thread of its own removes expired uploads once a
// minute (and at start).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/serve_page.h"
#include "host/tus_protocol.h"
#include "host/tus_remote.h"
#include "host/tus_store.h"

namespace pallun::host::tus {

class Service;

// A body under way into one upload, which it holds locked.
struct Transfer {
  Service* service = nullptr;
  UploadState state;
  std::uint64_t start = 0;     // the offset the body begins at
  std::uint64_t length = 0;    // the body's Content-Length
  std::uint64_t written = 0;   // of it, written to the data file
  std::uint64_t recorded = 0;  // of it, counted in the state on disk
  std::uint64_t base = 0;      // with the store: the upload's offset at the spool file's start
  std::optional<Checksum> checksum;
  std::unique_ptr<Hasher> hasher;
  bool created = false;  // a creation with data: answered 201
  bool json = false;     // the client asked for JSON
  bool failed = false;   // the data file could not be written
  int fd = -1;
  ~Transfer();
};

class Service {
 public:
  Service(posix::PosixPlatform& platform, const serve::PageSettings& settings, Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return config_; }

  struct Step {
    TusAnswer answer;                    // when no body is to be read
    std::unique_ptr<Transfer> transfer;  // when it is
  };
  // `json`: the client asked for JSON (the outcome of a finished upload is
  // then the answer's body).
  Step Begin(const TusHead& head, bool json);
  // Writes the body's next bytes; false when the disk refused them.
  bool Write(Transfer& transfer, const void* data, std::size_t size);
  // A long body is recorded in the upload's state every 16 MiB (synced
  // first, with fsync on), so a crash in its middle loses at most that much:
  // whether it is time, and the recording (off the network threads).
  bool RecordDue(const Transfer& transfer) const;
  bool Record(Transfer& transfer);
  // `complete`: the whole body came. Otherwise what came is kept (except
  // under a checksum, which covers the whole body) and the answer is not sent.
  TusAnswer End(Transfer& transfer, bool complete);

  // The periodic sweep, run now (the tests' hook, and the sweeper's work).
  std::size_t Sweep();

 private:
  friend struct Transfer;
  TusAnswer Create(const TusHead& head, bool json, std::unique_ptr<Transfer>& transfer);
  TusAnswer CreateFinal(const TusHead& head, const Concat& concat, const std::string& metadata);
  TusAnswer Head(const std::string& id);
  TusAnswer Get(const std::string& id);
  TusAnswer Patch(const TusHead& head, const std::string& id, bool json, std::unique_ptr<Transfer>& transfer);
  TusAnswer Delete(const std::string& id);
  // The upload's outcome once all of it came: saved (or refused) under the
  // component's rules, recorded in its state.
  void Finish(UploadState& state);
  TusAnswer Outcome(const UploadState& state, bool json, TusAnswer answer);
  // The state's operations on the folder, or with --store on the store.
  std::optional<UploadState> LoadState(const std::string& id) const;
  void SaveState(const UploadState& state);
  bool LockUpload(const std::string& id);
  void UnlockUpload(const std::string& id);
  bool RecordInStore(Transfer& transfer);
  TusAnswer EndInStore(Transfer& transfer, bool complete);
  std::int64_t ExpiryFromNow() const;
  static bool Expired(const UploadState& state);
  void Expires(TusAnswer& answer, const UploadState& state) const;

  posix::PosixPlatform& platform_;
  const serve::PageSettings& settings_;
  const Config config_;
  Store store_;                            // the uploads, or with --store the spool files
  std::unique_ptr<RemoteUploads> remote_;  // with --store: the uploads in the store
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The folder of the resumable uploads: "resumable" under the temporary folder.
std::filesystem::path UploadFolder(const posix::PosixPlatform& platform, const serve::PageSettings& settings);

}  // namespace pallun::host::tus
