/*
 * Answers the heads of resumable upload requests and settles uploads whose bytes have all come.
 * Begin picks a handler by target and method and returns its answer, with a Transfer beside it
 * when a body is to be read. State is loaded, saved and locked through helpers that go to remote_
 * when the object store is in use and to store_ otherwise. Finish hands the complete data to
 * SaveFinished and records the result, which Get and Outcome read later. A thread started by the
 * constructor sweeps expired uploads until the destructor stops it.
 */
#include "host/tus_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "component/names.h"
#include "host/store_s3.h"
#include "host/tus_answers.h"
#include "host/tus_finish.h"
#include "host/tus_remote.h"

namespace pallun::host::tus {

using namespace answers;  // NOLINT(google-build-using-namespace)

std::filesystem::path UploadFolder(const posix::PosixPlatform& platform, const serve::PageSettings& settings) {
  return posix::ResolvePath(platform.settings(), settings.temp_path, platform) / "resumable";
}

namespace {

// With the store, the partial uploads of concatenation are not offered.
Config WithStore(Config config, const serve::PageSettings& settings) {
  if (settings.store && settings.store->client()) config.concatenation = false;
  return config;
}

}  // namespace

Service::Service(posix::PosixPlatform& platform, const serve::PageSettings& settings, Config config)
    : platform_(platform),
      settings_(settings),
      config_(WithStore(config, settings)),
      store_(UploadFolder(platform, settings), config.fsync) {
  if (settings.store && settings.store->client()) {
    remote_ = std::make_unique<RemoteUploads>(*settings.store, store_);
    // The spool files of the requests a killed host was taking.
    std::error_code ec;
    // Only with the object store may the folder be emptied: without it, the uploads themselves are
    // in there and have to outlast a restart. An error is ignored, so it does not keep the service
    // from starting.
    std::filesystem::remove_all(UploadFolder(platform, settings), ec);
  }
  Sweep();
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(sweep_mutex_);
    // The predicate is tested before each wait as well, so a stop requested during a sweep is seen
    // without waiting out another minute. The mutex is released for the sweep itself, or the
    // destructor could not set stopping_ until it was over.
    while (!sweep_wake_.wait_for(lock, std::chrono::minutes(1), [this] { return stopping_; })) {
      lock.unlock();
      Sweep();
      lock.lock();
    }
  });
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    // Set under the mutex so that the change cannot fall between the sweeper's test of stopping_
    // and its going to sleep; the notification would be lost there and the join could last up to a
    // minute.
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  sweeper_.join();
}

std::size_t Service::Sweep() {
  // Exceptions stop here because the sweeper thread calls this, and one that left the thread would
  // end the process. A failed sweep counts as 0, and the next round tries again.
  try {
    if (remote_) return remote_->Sweep(std::chrono::system_clock::now(), config_.expire);
    return store_.Sweep(std::chrono::system_clock::now(), config_.expire);
  } catch (const std::exception&) {
    return 0;
  }
}

// remote_ is set only in the constructor and decides the place for this helper and the three after
// it, so an upload is locked, read and saved in the same one.
std::optional<UploadState> Service::LoadState(const std::string& id) const {
  return remote_ ? remote_->Load(id) : store_.Load(id);
}

void Service::SaveState(const UploadState& state) {
  if (remote_) {
    remote_->Save(state);
  } else {
    store_.Save(state);
  }
}

bool Service::LockUpload(const std::string& id) { return remote_ ? remote_->Lock(id) : store_.Lock(id); }

void Service::UnlockUpload(const std::string& id) {
  if (remote_) {
    remote_->Unlock(id);
  } else {
    store_.Unlock(id);
  }
}

std::int64_t Service::ExpiryFromNow() const { return Now() + config_.expire.count(); }

// A finished upload gets no Upload-Expires: its expires then dates the record of the outcome, not
// the chance to resume.
void Service::Expires(TusAnswer& answer, const UploadState& state) const {
  if (!state.finished) answer.Set("Upload-Expires", HttpDate(std::chrono::system_clock::from_time_t(state.expires)));
}

// Version comes first, then the target, then the method, so an unknown target is a 404 even for
// OPTIONS. Handlers may throw; both catches drop the transfer, so no error answer comes with a
// body to read.
Service::Step Service::Begin(const TusHead& head, bool json) {
  Step step;
  if (auto refused = CheckVersion(head)) {
    step.answer = std::move(*refused);
    return step;
  }
  bool collection = false;
  const auto id = UploadIdOf(head.target, collection);
  if (!id) {
    step.answer = NotFound();
    return step;
  }
  try {
    if (head.method == "OPTIONS") {
      step.answer = OptionsAnswer(config_);
    } else if (collection) {
      if (head.method == "POST") {
        step.answer = Create(head, json, step.transfer);
      } else {
        step.answer = Refusal(405, "method_not_allowed", "uploads are created with POST");
        step.answer.Set("Allow", "OPTIONS, POST");
      }
    } else if (head.method == "HEAD") {
      step.answer = Head(*id);
    } else if (head.method == "GET") {
      step.answer = Get(*id);
    } else if (head.method == "PATCH") {
      step.answer = Patch(head, *id, json, step.transfer);
    } else if (head.method == "DELETE") {
      step.answer = Delete(*id);
    } else {
      step.answer = Refusal(405, "method_not_allowed", "an upload takes HEAD, GET, PATCH and DELETE");
      step.answer.Set("Allow", "OPTIONS, HEAD, GET, PATCH, DELETE");
    }
  } catch (const StoreUnavailable& e) {
    // This catch has to precede the general one: StoreUnavailable is a std::runtime_error, and
    // would otherwise be answered as a plain server error.
    std::fprintf(stderr, "pallun serve: %s\n", e.what());
    step.transfer.reset();
    step.answer = StoreUnavailableAnswer();
  } catch (const std::exception&) {
    step.transfer.reset();
    step.answer = ServerError("the upload could not be stored");
  }
  return step;
}

// The checks of metadata, length, body and name come before the state is written, so a refusal by
// them leaves nothing behind. Without data the answer is then complete; with data the upload is
// also locked and handed over as a Transfer whose start stays 0, as the body begins the upload.
TusAnswer Service::Create(const TusHead& head, bool json, std::unique_ptr<Transfer>& transfer) {
  const std::string metadata = head.upload_metadata.value_or("");
  const auto meta = ParseMetadata(metadata);
  if (!meta) return Refusal(400, "bad_metadata", "Upload-Metadata is not well formed");
  std::optional<Concat> concat;
  if (head.upload_concat && !config_.concatenation)
    return Refusal(400, "bad_concat", "Upload-Concat is not offered with the object store");
  if (head.upload_concat) {
    concat = ParseConcat(*head.upload_concat);
    if (!concat) return Refusal(400, "bad_concat", "Upload-Concat is not well formed");
    if (!concat->partial) return CreateFinal(head, *concat, metadata);
  }
  UploadState state;
  if (head.upload_length && head.upload_defer_length)
    return Refusal(400, "bad_length", "Upload-Length and Upload-Defer-Length exclude each other");
  if (head.upload_length) {
    state.length = ParseSize(*head.upload_length);
    if (!state.length) return Refusal(400, "bad_length", "Upload-Length is not a size");
    if (*state.length > config_.max_size) {
      TusAnswer answer = Refusal(413, "too_large", "the upload is larger than Tus-Max-Size");
      answer.Set("Tus-Max-Size", std::to_string(config_.max_size));
      return answer;
    }
  } else if (!head.upload_defer_length || *head.upload_defer_length != "1") {
    return Refusal(400, "bad_length", "an upload needs Upload-Length or Upload-Defer-Length: 1");
  }
  const bool with_data = head.content_length.value_or(0) > 0 || head.chunked;
  if (with_data) {
    if (auto refused = CheckUploadBody(head)) return std::move(*refused);
    // With a declared length of 100, a body of 101 bytes is refused; with the length deferred,
    // only the maximum size bounds it. Reading *head.content_length relies on CheckUploadBody
    // having refused a body without one.
    const std::uint64_t bound = state.length.value_or(config_.max_size);
    if (*head.content_length > bound) return Refusal(413, "too_large", "the data is longer than the upload");
  }
  // A refusal the name shows already is given now, before any data comes.
  state.partial = concat && concat->partial;
  // An empty optional does not equal 0, so an upload of deferred length passes here. A partial
  // upload may be empty and is spared the name check too.
  if (!state.partial && state.length == 0) {
    // The component takes an empty file for a file input left empty.
    return Refusal(422, "no_file_chosen", posix::ToUtf8(names::MessageText(error_code::kNoFile)));
  }
  if (!state.partial) {
    if (auto refused = CheckName(platform_, settings_, NameOf(*meta), TypeOf(*meta)))
      return Refusal(refused->status, refused->code, refused->message);
  }
  state.id = Store::NewId();
  state.metadata = metadata;
  state.expires = ExpiryFromNow();
  // A partial upload of no bytes is complete as soon as it exists.
  if (!with_data && state.length == 0) state.finished = true;
  if (remote_) {
    remote_->Create(state);
  } else {
    store_.Create(state);
  }
  TusAnswer answer;
  answer.status = 201;
  answer.Set("Location", Location(state.id));
  Expires(answer, state);
  if (!with_data) return answer;
  if (!LockUpload(state.id)) return Locked();
  transfer = std::make_unique<Transfer>();
  transfer->service = this;
  transfer->state = state;
  transfer->length = *head.content_length;
  transfer->created = true;
  transfer->json = json;
  transfer->fd = remote_ ? remote_->OpenSpool(state) : store_.OpenData(state.id, 0);
  if (transfer->fd < 0) {
    transfer.reset();
    return ServerError("the upload's data file could not be opened");
  }
  if (head.upload_checksum) {
    ChecksumError error{};
    transfer->checksum = ParseChecksum(*head.upload_checksum, error);
    if (!transfer->checksum) {
      transfer.reset();
      // This refusal comes after the state was written, so the new upload is removed again; the
      // client is not told its Location.
      if (remote_) {
        remote_->Remove(state);
      } else {
        store_.Remove(state.id);
      }
      return error == ChecksumError::kUnknown ? Refusal(400, "bad_checksum_algorithm", "unknown checksum algorithm")
                                              : Refusal(400, "bad_checksum", "Upload-Checksum is not well formed");
    }
    transfer->hasher = std::make_unique<Hasher>(transfer->checksum->algorithm);
  }
  return answer;
}

// Sets finished whether the file was accepted or refused: result_status tells which. An exception
// from CompleteData or SaveFinished leaves before the data is removed here and the outcome saved,
// so the upload is not recorded as finished.
void Service::Finish(UploadState& state) {
  const auto meta = ParseMetadata(state.metadata).value_or(std::map<std::string, std::string>{});
  // With the store, data sent in parts is completed into an object there
  // first, and copied to its key; data too short for a part is in the spool.
  std::string object;
  if (remote_) {
    std::string error;
    object = remote_->CompleteData(state, error);
    // An empty key is right when no part was sent. With ETags recorded it means a failure, and
    // going on would save from a spool that lacks the bytes already sent in parts.
    if (!state.in_store.etags.empty() && object.empty()) throw std::runtime_error(error);
  }
  Saved saved =
      SaveFinished(platform_, settings_, NameOf(meta), TypeOf(meta), store_.DataPath(state.id), state.offset, object);
  store_.RemoveData(state.id);
  if (remote_) remote_->RemoveData(state);
  state.finished = true;
  state.result_status = saved.status;
  state.result = std::move(saved.json);
  // The record of the outcome is kept for --tus-expire, for GET.
  state.expires = ExpiryFromNow();
  SaveState(state);
}

// The answer to the request that finished an upload: as planned when it was
// saved, with the form upload's JSON when the client asked for JSON; its
// refusal (422 and the JSON) when it was not.
TusAnswer Service::Outcome(const UploadState& state, bool json, TusAnswer answer) {
  // A saved upload whose client did not ask for JSON keeps its answer unchanged. With JSON, a 204
  // becomes 200, since a 204 carries no body, while the 201 of a creation stays. A result of 422
  // replaces the status in either case and brings its JSON unasked.
  if (state.result_status != 200 || json) {
    if (state.result_status != 200 || answer.status == 204) answer.status = state.result_status;
    answer.content_type = "application/json; charset=utf-8";
    answer.body = state.result + "\n";
  }
  return answer;
}

// An unfinished upload past its expiry is gone, whether or not the sweep
// has removed its data yet.
bool Service::Expired(const UploadState& state) { return state.expired || (!state.finished && state.expires <= Now()); }

// Takes no lock and reports the state as last saved, so during a running transfer the offset may
// trail the bytes already received.
TusAnswer Service::Head(const std::string& id) {
  auto state = LoadState(id);
  if (!state) return NotFound();
  if (Expired(*state)) return Gone();
  TusAnswer answer;
  answer.status = 200;
  answer.Set("Upload-Offset", std::to_string(state->offset));
  if (state->length) {
    answer.Set("Upload-Length", std::to_string(*state->length));
  } else {
    answer.Set("Upload-Defer-Length", "1");
  }
  if (!state->metadata.empty()) answer.Set("Upload-Metadata", state->metadata);
  if (state->partial) answer.Set("Upload-Concat", "partial");
  if (!state->parts.empty()) {
    std::string list = "final;";
    for (std::size_t i = 0; i < state->parts.size(); ++i) list += (i ? " " : "") + Location(state->parts[i]);
    answer.Set("Upload-Concat", list);
  }
  Expires(answer, *state);
  return answer;
}

TusAnswer Service::Get(const std::string& id) {
  auto state = LoadState(id);
  if (!state) return NotFound();
  if (Expired(*state)) return Gone();
  // A partial upload gets the 409 even when finished: the empty one that Create finishes at once,
  // for example, has no result to show.
  if (!state->finished || state->partial) {
    TusAnswer answer = Refusal(409, "unfinished", "the upload is not finished");
    answer.Set("Upload-Offset", std::to_string(state->offset));
    return answer;
  }
  TusAnswer answer;
  answer.status = state->result_status;
  answer.content_type = "application/json; charset=utf-8";
  answer.body = state->result + "\n";
  return answer;
}

// The load comes first because locking succeeds for an id that does not exist, and could not give
// the 404. Expiry is not tested, so an expired upload can be deleted while its state remains.
TusAnswer Service::Delete(const std::string& id) {
  auto state = LoadState(id);
  if (!state) return NotFound();
  if (!LockUpload(id)) return Locked();
  try {
    if (remote_) {
      // Read again under the lease: its multipart upload is the one to abort.
      if (auto locked = remote_->Load(id)) remote_->Remove(*locked);
    } else {
      store_.Remove(id);
    }
  } catch (...) {
    UnlockUpload(id);
    throw;
  }
  UnlockUpload(id);
  TusAnswer answer;
  answer.status = 204;
  return answer;
}

}  // namespace pallun::host::tus
