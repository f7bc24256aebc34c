// The resumable road's uploads in the object store (`pallun serve --store`),
// so that any host behind the same store takes the next request of any
// upload. Under the store's prefix, in ".resumable/":
//   ID.json     the upload's state (tus_store.h's JSON, with the multipart
//               upload's id, its parts' ETags and the pending bytes' count)
//   ID.data     an S3 multipart upload of the data in whole parts (at least
//               --s3-part-size but the last), completed when the upload ends
//   ID.pending  the bytes after the parts, too few for a part, until a later
//               request brings enough (or the upload ends)
// A request's body goes into a spool file of the host's own (its pending
// bytes fetched first), and from there into parts, so the offset a state
// records is always what the store holds.
//
// Requests of two hosts on one upload are kept apart by a lease in the
// state: a host takes an upload by writing its lease into the state object
// with a conditional PUT (If-Match: the ETag it read), renews it with every
// write of the state, and gives it back at the end of the request. A lease
// older than --s3-tus-lease seconds (a host that was killed) may be taken
// over; a host that finds its lease taken (412 on its conditional PUT)
// fails its request. radosgw checks If-Match in the same RADOS operation as
// the write, so two hosts never both succeed.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/tus_protocol.h"
#include "host/tus_store.h"

namespace pallun::host::store {
class ObjectStore;
class S3Client;
}  // namespace pallun::host::store

namespace pallun::host::tus {

// The store did not answer, or refused a request (a lease lost included).
struct StoreUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An answer for a request the store could not serve: 503 store_unavailable.
TusAnswer StoreUnavailableAnswer();

class RemoteUploads {
 public:
  RemoteUploads(store::ObjectStore& objects, Store& spool);

  // A new upload's state, created only if no object has its key.
  void Create(const UploadState& state);
  std::optional<UploadState> Load(const std::string& id) const;
  // Takes the upload for this host: false while another request (of this
  // host or, within its lease, of another) holds it. An upload that does not
  // exist is taken (Load then tells).
  bool Lock(const std::string& id);
  // Writes the state of an upload this host holds, renewing the lease;
  // throws when the lease was lost or the store did not take it.
  void Save(const UploadState& state);
  // Gives the upload back (nothing when this host does not hold it).
  void Unlock(const std::string& id);
  // Whether half the lease went by since the last write of the state.
  bool RenewDue(const std::string& id) const;

  // The spool of a request beginning at the state's offset: the host's own
  // file (truncated), holding the pending bytes; -1 on failure.
  int OpenSpool(const UploadState& state);
  // Moves `size` bytes of the spool (from its start) into the store: as the
  // next part when they are a part's worth (or `last` and parts exist), else
  // as the pending object. Updates and saves the state. False (with `error`)
  // when the store did not take them.
  bool Commit(UploadState& state, int fd, std::uint64_t size, bool last, std::string& error);
  // The part size of the spool.
  std::uint64_t PartSize() const;
  // After a last Commit: the multipart upload completed into ID.data; its
  // key, or empty when the data is all in the spool (no part was sent).
  std::string CompleteData(UploadState& state, std::string& error);
  // The upload's objects but its state: the multipart upload aborted, the
  // pending and data objects deleted.
  void RemoveData(UploadState& state);
  // Everything of the upload.
  void Remove(UploadState& state);

  // tus_store.h's Sweep on the store, and the objects and multipart uploads
  // under .resumable/ whose state is gone.
  std::size_t Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds keep);

 private:
  std::string Key(const std::string& id, const char* kind) const;
  void Put(const UploadState& state, bool lease);

  struct Held {
    std::string etag;  // of the state object as this host last wrote it, unquoted
    UploadState state;
    std::chrono::steady_clock::time_point saved;
  };

  store::ObjectStore& objects_;
  const store::S3Client& client_;
  Store& spool_;
  const std::string holder_;  // this host's name in leases
  const std::chrono::seconds lease_;
  mutable std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace pallun::host::tus
