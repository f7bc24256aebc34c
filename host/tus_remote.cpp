/*
 * Keeps resumable uploads in an S3 object store, where several hosts may reach the same upload. An
 * upload has a state object, which also carries a lease, and its bytes lie in the parts of a
 * multipart upload or, while too few for a part, in a pending object. Lock comes before Save and
 * Commit, because held_ keeps the ETag that the next write must match; a host that lost the upload
 * fails at that write. mutex_ guards held_ and is not kept during a call to the store. Sweep takes
 * the same lock to expire uploads, then clears data that has no state.
 */
#include "host/tus_remote.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "host/store_s3.h"
#include "host/store_s3_client.h"
#include "host/tus_protocol.h"

namespace pallun::host::tus {

namespace {

// Objects and multipart uploads under .resumable/ without a state are left
// this long: the state of a new one is written just after them.
constexpr std::int64_t kOrphanAge = 10 * 60;

// Wall clock, because the end of a lease is compared between hosts, whose steady clocks have
// nothing in common.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// radosgw compares If-Match with the ETag it keeps, without the quotes.
std::string Unquoted(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// holder is the holder_ of the RemoteUploads that wrote the lease; until is its end in Unix
// seconds.
struct Lease {
  std::string holder;
  std::int64_t until = 0;
};

// The lease a state object's text holds (none: an empty holder).
Lease LeaseOf(const std::string& text) {
  Lease lease;
  // With false as the third argument, text that is not JSON gives a discarded value instead of an
  // exception, and so no lease.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("lease") && j["lease"].is_object()) {
    lease.holder = j["lease"].value("holder", "");
    lease.until = j["lease"].value("until", std::int64_t{0});
  }
  return lease;
}

}  // namespace

TusAnswer StoreUnavailableAnswer() {
  return Refusal(503, "store_unavailable", "the object store is not available; try again later");
}

// holder_ is new for each object, so a restarted host does not recognise its earlier leases and
// waits for them to lapse.
RemoteUploads::RemoteUploads(store::ObjectStore& objects, Store& spool)
    : objects_(objects),
      client_(*objects.client()),
      spool_(spool),
      holder_(Store::NewId()),
      lease_(client_.options().tus_lease) {}

std::string RemoteUploads::Key(const std::string& id, const char* kind) const {
  return objects_.KeyOf(".resumable/" + id + kind);
}

// S3 refuses parts below 5 MiB (5242880 bytes) except the last, so a smaller setting is raised to
// that.
std::uint64_t RemoteUploads::PartSize() const { return std::max<std::uint64_t>(client_.options().part_size, 5 << 20); }

// If-None-Match: * makes the write fail when the object exists, so a new upload cannot overwrite
// another's state.
void RemoteUploads::Create(const UploadState& state) {
  const store::Response r = client_.PutText(Key(state.id, ".json"), StateJson(state), "If-None-Match: *");
  if (!r.Ok()) throw StoreUnavailable("the store did not take a new upload's state: " + r.error);
}

std::optional<UploadState> RemoteUploads::Load(const std::string& id) const {
  if (!ValidId(id)) return std::nullopt;
  const store::Response r = client_.Get(Key(id, ".json"));
  // Only a 404 the store really answered means there is no such upload. Other failures throw, so
  // that an outage is not taken for a missing upload.
  if (r.code == 0 && r.status == 404) return std::nullopt;
  if (!r.Ok()) throw StoreUnavailable("the store did not give an upload's state: " + r.error);
  return StateFromJson(id, r.body);
}

// False means the upload is in use or the lease could not be written. True does not prove that it
// is held: an id without a readable state also gives true, and Load then finds nothing.
bool RemoteUploads::Lock(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.count(id)) return false;
  }
  if (!ValidId(id)) return true;
  const store::Response got = client_.Get(Key(id, ".json"));
  if (got.code == 0 && got.status == 404) return true;
  if (!got.Ok()) throw StoreUnavailable("the store did not give an upload's state: " + got.error);
  auto state = StateFromJson(id, got.body);
  if (!state) return true;
  const Lease lease = LeaseOf(got.body);
  // A lease under this holder_ does not block, since an Unlock whose write failed leaves one
  // behind.
  if (!lease.holder.empty() && lease.holder != holder_ && lease.until > Now()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two threads can both pass the first check while the state is fetched; emplace lets only one
    // of them in.
    if (!held_.emplace(id, Held{Unquoted(got.etag), *state, {}}).second) return false;
  }
  try {
    // This write settles the race between hosts: both may have read the same ETag, but the first
    // write changes it and the other gets a 412.
    Put(*state, true);
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(id);
    return false;
  }
  return true;
}

void RemoteUploads::Put(const UploadState& state, bool lease) {
  std::string etag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(state.id);
    if (it == held_.end()) throw std::runtime_error("an upload's state written without holding it");
    etag = it->second.etag;
  }
  std::string lease_json;
  if (lease) lease_json = nlohmann::json{{"holder", holder_}, {"until", Now() + lease_.count()}}.dump();
  const store::Response r = client_.PutText(Key(state.id, ".json"), StateJson(state, lease_json), "If-Match: " + etag);
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again, because the mutex was free during the request and the old iterator may be
  // stale.
  const auto it = held_.find(state.id);
  if (!r.Ok()) {
    // 412: another host took the upload over; this request is done with it.
    if (r.status == 412 && it != held_.end()) held_.erase(it);
    throw StoreUnavailable("the store did not take an upload's state: " + r.error);
  }
  // The new ETag is what the next write must match, the state serves Unlock and Commit, and the
  // time serves RenewDue.
  if (it != held_.end()) it->second = Held{Unquoted(r.etag), state, std::chrono::steady_clock::now()};
}

void RemoteUploads::Save(const UploadState& state) { Put(state, true); }

// Writes the last saved state again without a lease; changes the caller has not saved are lost. An
// id that is not held is ignored, so a call after Remove does nothing.
void RemoteUploads::Unlock(const std::string& id) {
  std::optional<UploadState> state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    state = it->second.state;
  }
  try {
    Put(*state, false);
  } catch (const std::exception&) {
    // The lease lapses by itself.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(id);
}

// Due once half the lease has passed: with 60 seconds, 30 after the last write, which leaves 30
// for the renewal.
bool RemoteUploads::RenewDue(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = held_.find(id);
  return it != held_.end() && std::chrono::steady_clock::now() - it->second.saved >= lease_ / 2;
}

// Puts the pending bytes at the front of the local spool file, so that new data can follow them
// and Commit can send both together. The caller closes the descriptor; -1 means failure.
int RemoteUploads::OpenSpool(const UploadState& state) {
  spool_.MakeFolder();
  const int fd = spool_.OpenData(state.id, 0);
  if (fd < 0 || state.in_store.pending == 0) return fd;
  std::uint64_t got = 0;
  const store::Sink sink = [&](const char* data, std::size_t size) {
    while (size > 0) {
      // pwrite may take only part of a block, so the loop goes on from got.
      const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(got));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      got += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  // The end of a range is inclusive: 100 pending bytes are "bytes=0-99". Zero would wrap around,
  // but has returned above.
  const std::string range = "Range: bytes=0-" + std::to_string(state.in_store.pending - 1);
  const store::Response r =
      client_.Send("GET", Key(state.id, (".pending." + state.in_store.pending_name).c_str()), "", {range}, {}, &sink);
  if (!r.Ok() || got != state.in_store.pending) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first size bytes of fd are the old pending bytes plus the new ones. With 8 MiB parts, 3 MiB
// become a pending object; 6 MiB more make 9 MiB, sent as one part, and the offset is 9 MiB.
// Failure shows as false or as an exception from Save.
bool RemoteUploads::Commit(UploadState& state, int fd, std::uint64_t size, bool last, std::string& error) {
  auto& in_store = state.in_store;
  // A short tail may be a part only as the last one after others; a small upload without parts
  // stays pending.
  const bool as_part = size >= PartSize() || (last && size > 0 && !in_store.etags.empty());
  const auto held_pending = [this](const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(id);
    return it == held_.end() || it->second.state.in_store.pending == 0 ? std::string()
                                                                       : it->second.state.in_store.pending_name;
  };
  if (as_part) {
    // The lease is renewed first, so no other host writes a part meanwhile.
    Save(state);
    if (in_store.upload_id.empty()) {
      in_store.upload_id = client_.Initiate(Key(state.id, ".data"), error);
      if (in_store.upload_id.empty()) return false;
      // Saved before any part is sent, so that the multipart upload can still be found and aborted
      // if this host stops.
      Save(state);
    }
    std::string etag =
        client_.UploadPart(Key(state.id, ".data"), in_store.upload_id, in_store.etags.size() + 1, fd, 0, size, error);
    if (etag.empty()) return false;
    in_store.etags.push_back(std::move(etag));
    in_store.in_parts += size;
    in_store.pending = 0;
    in_store.pending_name.clear();
  } else if (size > 0) {
    // A new object each time: a host that lost its lease meanwhile writes
    // one that no state names.
    const std::string name = Store::NewId();
    Save(state);
    const store::Response r = client_.PutRange(Key(state.id, (".pending." + name).c_str()), fd, 0, size, {});
    if (!r.Ok()) {
      error = "the pending bytes: " + r.error;
      return false;
    }
    in_store.pending = size;
    in_store.pending_name = name;
  }
  state.offset = in_store.in_parts + in_store.pending;
  // Read from held_, whose state still names the old pending object; in_store has already changed.
  // The delete waits until the saved state no longer needs that object.
  const std::string before = held_pending(state.id);
  Save(state);
  if (!before.empty() && before != in_store.pending_name) client_.Delete(Key(state.id, (".pending." + before).c_str()));
  return true;
}

// An empty key means either that there are no parts, with error untouched, or that completing
// failed. The cleared upload_id is not saved here.
std::string RemoteUploads::CompleteData(UploadState& state, std::string& error) {
  auto& in_store = state.in_store;
  if (in_store.etags.empty()) return {};
  std::string key = Key(state.id, ".data");
  if (!client_.Complete(key, in_store.upload_id, in_store.etags, error)) return {};
  in_store.upload_id.clear();
  return key;
}

void RemoteUploads::RemoveData(UploadState& state) {
  auto& in_store = state.in_store;
  if (!in_store.upload_id.empty()) client_.Abort(Key(state.id, ".data"), in_store.upload_id);
  // The data object and every pending object, also those of requests cut
  // short before their state was written.
  const std::string state_key = Key(state.id, ".json");
  // The prefix also matches the state object, which is skipped: it must outlast the data, so that
  // an interrupted removal can be repeated.
  if (const auto objects = client_.ListObjects(Key(state.id, "."))) {
    for (const auto& object : *objects) {
      if (object.key != state_key) client_.Delete(object.key);
    }
  }
  in_store = {};
}

void RemoteUploads::Remove(UploadState& state) {
  RemoveData(state);
  client_.Delete(Key(state.id, ".json"));
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(state.id);
}

std::size_t RemoteUploads::Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds keep) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string folder = objects_.KeyOf(".resumable/");
  const auto objects = client_.ListObjects(folder);
  if (!objects) return 0;
  std::set<std::string> ids;
  std::size_t expired = 0;
  for (const auto& object : *objects) {
    if (!object.key.ends_with(".json")) continue;
    const std::string id = object.key.substr(folder.size(), object.key.size() - folder.size() - 5);
    // Noted even if loading fails below, so that the orphan pass spares this upload's data.
    ids.insert(id);
    try {
      auto state = Load(id);
      if (!state) continue;
      // Two stages: with expires at 1000 and keep at 600, an unfinished upload loses its data at
      // 1000 and its state at 1600.
      const bool expire = !state->finished && !state->expired && state->expires <= seconds;
      const bool drop = (state->finished || state->expired) && state->expires + keep.count() <= seconds;
      if ((!expire && !drop) || !Lock(id)) continue;
      if (auto locked = Load(id)) {
        if (expire) {
          RemoveData(*locked);
          locked->expired = true;
          Save(*locked);
          ++expired;
        } else {
          Remove(*locked);
        }
      }
      Unlock(id);
    } catch (const std::exception&) {
      Unlock(id);  // left for the next sweep
    }
  }
  // What a host left behind when it was killed before the state was written.
  auto orphan = [&](const std::string& key, const std::string& time) {
    if (!key.starts_with(folder)) return false;
    const std::string name = key.substr(folder.size());
    const std::string id = name.substr(0, name.find('.'));
    const std::int64_t at = store::ParseS3Time(time);
    // ids comes from the listing at the start, so an upload begun since then is missing from it;
    // the age limit protects its data.
    return !ids.count(id) && at >= 0 && seconds - at >= kOrphanAge;
  };
  for (const auto& object : *objects) {
    if (!object.key.ends_with(".json") && orphan(object.key, object.time)) client_.Delete(object.key);
  }
  // Unfinished multipart uploads do not appear among the objects and need a listing of their own.
  if (const auto uploads = client_.ListUploads(folder)) {
    for (const auto& upload : *uploads) {
      if (orphan(upload.key, upload.time)) client_.Abort(upload.key, upload.upload_id);
    }
  }
  return expired;
}

}  // namespace pallun::host::tus
