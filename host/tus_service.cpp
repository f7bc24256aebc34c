#include "host/tus_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/tus_finish.h"
#include "results/messages.h"

namespace pallun::host::tus {

namespace {

// A long body is recorded in the state this often while it comes.
constexpr std::uint64_t kRecordEvery = 16ull << 20;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Location(const std::string& id) { return std::string(kRoot) + id; }

TusAnswer NotFound() { return Refusal(404, "not_found", "no such upload"); }
TusAnswer Gone() { return Refusal(410, "expired", "the upload expired and was removed"); }
TusAnswer Locked() { return Refusal(423, "locked", "another request is writing to this upload"); }
TusAnswer ServerError(const char* what) { return Refusal(500, "server_error", what); }

std::string MetaValue(const std::map<std::string, std::string>& meta, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto it = meta.find(key); it != meta.end()) return it->second;
  }
  return {};
}

// The name and type a client gives a file, by the keys clients use.
std::string NameOf(const std::map<std::string, std::string>& meta) { return MetaValue(meta, {"filename", "name"}); }
std::string TypeOf(const std::map<std::string, std::string>& meta) {
  return MetaValue(meta, {"filetype", "type", "contentType"});
}

bool CopyInto(int to, const std::filesystem::path& from, std::uint64_t size) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return left == 0;
}

}  // namespace

std::filesystem::path UploadFolder(const posix::PosixPlatform& platform, const serve::PageSettings& settings) {
  return posix::ResolvePath(platform.settings(), settings.temp_path, platform) / "resumable";
}

Transfer::~Transfer() {
  if (fd >= 0) ::close(fd);
  if (service) service->store_.Unlock(state.id);
}

Service::Service(posix::PosixPlatform& platform, const serve::PageSettings& settings, Config config)
    : platform_(platform),
      settings_(settings),
      config_(config),
      store_(UploadFolder(platform, settings), config.fsync) {
  Sweep();
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(sweep_mutex_);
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
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  sweeper_.join();
}

std::size_t Service::Sweep() {
  try {
    return store_.Sweep(std::chrono::system_clock::now(), config_.expire);
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t Service::ExpiryFromNow() const { return Now() + config_.expire.count(); }

void Service::Expires(TusAnswer& answer, const UploadState& state) const {
  if (!state.finished) answer.Set("Upload-Expires", HttpDate(std::chrono::system_clock::from_time_t(state.expires)));
}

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
  } catch (const std::exception&) {
    step.transfer.reset();
    step.answer = ServerError("the upload could not be stored");
  }
  return step;
}

TusAnswer Service::Create(const TusHead& head, bool json, std::unique_ptr<Transfer>& transfer) {
  const std::string metadata = head.upload_metadata.value_or("");
  const auto meta = ParseMetadata(metadata);
  if (!meta) return Refusal(400, "bad_metadata", "Upload-Metadata is not well formed");
  std::optional<Concat> concat;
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
    const std::uint64_t bound = state.length.value_or(config_.max_size);
    if (*head.content_length > bound) return Refusal(413, "too_large", "the data is longer than the upload");
  }
  // A refusal the name shows already is given now, before any data comes.
  state.partial = concat && concat->partial;
  if (!state.partial && state.length == 0) {
    // The component takes an empty file for a file input left empty.
    return Refusal(422, "no_file_chosen", posix::ToUtf8(messages::kChooseFile));
  }
  if (!state.partial) {
    if (auto refused = CheckName(platform_, settings_, NameOf(*meta), TypeOf(*meta)))
      return Refusal(refused->status, refused->code, refused->message);
  }
  state.id = Store::NewId();
  state.metadata = metadata;
  state.expires = ExpiryFromNow();
  store_.Create(state);
  TusAnswer answer;
  answer.status = 201;
  answer.Set("Location", Location(state.id));
  Expires(answer, state);
  if (!with_data) {
    // A partial upload of no bytes is complete as soon as it exists.
    if (state.length == 0) {
      state.finished = true;
      store_.Save(state);
    }
    return answer;
  }
  if (!store_.Lock(state.id)) return Locked();
  transfer = std::make_unique<Transfer>();
  transfer->service = this;
  transfer->state = state;
  transfer->length = *head.content_length;
  transfer->created = true;
  transfer->json = json;
  transfer->fd = store_.OpenData(state.id, 0);
  if (transfer->fd < 0) {
    transfer.reset();
    return ServerError("the upload's data file could not be opened");
  }
  if (head.upload_checksum) {
    ChecksumError error{};
    transfer->checksum = ParseChecksum(*head.upload_checksum, error);
    if (!transfer->checksum) {
      transfer.reset();
      store_.Remove(state.id);
      return error == ChecksumError::kUnknown ? Refusal(400, "bad_checksum_algorithm", "unknown checksum algorithm")
                                              : Refusal(400, "bad_checksum", "Upload-Checksum is not well formed");
    }
    transfer->hasher = std::make_unique<Hasher>(transfer->checksum->algorithm);
  }
  return answer;
}

TusAnswer Service::CreateFinal(const TusHead& head, const Concat& concat, const std::string& metadata) {
  if (head.content_length.value_or(0) > 0 || head.chunked)
    return Refusal(400, "bad_concat", "a final upload carries no data");
  std::vector<UploadState> parts;
  std::uint64_t total = 0;
  for (const std::string& id : concat.parts) {
    auto part = store_.Load(id);
    if (!part) return Refusal(400, "bad_concat", "a partial upload of the list does not exist");
    if (Expired(*part)) return Refusal(410, "expired", "a partial upload of the list expired");
    if (!part->partial) return Refusal(400, "bad_concat", "an upload of the list is not a partial upload");
    if (!part->length || part->offset != *part->length)
      return Refusal(400, "bad_concat", "a partial upload of the list is not finished");
    total += *part->length;
    parts.push_back(std::move(*part));
  }
  if (total > config_.max_size) return Refusal(413, "too_large", "the uploads together are larger than Tus-Max-Size");
  const auto meta = ParseMetadata(metadata);
  if (auto refused = CheckName(platform_, settings_, NameOf(*meta), TypeOf(*meta)))
    return Refusal(refused->status, refused->code, refused->message);
  // The partial uploads are held while they are copied, so none is deleted
  // or written meanwhile.
  std::vector<std::string> held;
  auto release = [&] {
    for (const auto& id : held) store_.Unlock(id);
  };
  for (const auto& part : parts) {
    if (!store_.Lock(part.id)) {
      release();
      return Locked();
    }
    held.push_back(part.id);
  }
  UploadState state;
  state.id = Store::NewId();
  state.metadata = metadata;
  state.length = total;
  state.parts = concat.parts;
  state.expires = ExpiryFromNow();
  try {
    store_.Create(state);
    const int fd = store_.OpenData(state.id, 0);
    bool ok = fd >= 0;
    for (const auto& part : parts) {
      if (ok) ok = CopyInto(fd, store_.DataPath(part.id), *part.length);
    }
    if (ok) ok = store_.SyncData(fd);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      store_.Remove(state.id);
      release();
      return ServerError("the partial uploads could not be joined");
    }
    state.offset = total;
    store_.Save(state);
    // The parts are spent: their data now is the final upload's.
    for (const auto& part : parts) store_.Remove(part.id);
    release();
    held.clear();
  } catch (...) {
    release();
    throw;
  }
  Finish(state);
  TusAnswer answer;
  answer.status = 201;
  answer.Set("Location", Location(state.id));
  return Outcome(state, true, std::move(answer));
}

void Service::Finish(UploadState& state) {
  const auto meta = ParseMetadata(state.metadata).value_or(std::map<std::string, std::string>{});
  Saved saved = SaveFinished(platform_, settings_, NameOf(meta), TypeOf(meta), store_.DataPath(state.id), state.offset);
  store_.RemoveData(state.id);
  state.finished = true;
  state.result_status = saved.status;
  state.result = std::move(saved.json);
  // The record of the outcome is kept for --tus-expire, for GET.
  state.expires = ExpiryFromNow();
  store_.Save(state);
}

// The answer to the request that finished an upload: as planned when it was
// saved, with the form upload's JSON when the client asked for JSON; its
// refusal (422 and the JSON) when it was not.
TusAnswer Service::Outcome(const UploadState& state, bool json, TusAnswer answer) {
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

TusAnswer Service::Head(const std::string& id) {
  auto state = store_.Load(id);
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
  auto state = store_.Load(id);
  if (!state) return NotFound();
  if (Expired(*state)) return Gone();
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

TusAnswer Service::Patch(const TusHead& head, const std::string& id, bool json, std::unique_ptr<Transfer>& transfer) {
  auto state = store_.Load(id);
  if (!state) return NotFound();
  if (Expired(*state)) return Gone();
  if (!state->parts.empty()) return Refusal(403, "final_upload", "a final upload takes no data");
  if (auto refused = CheckUploadBody(head)) return std::move(*refused);
  const auto offset = head.upload_offset ? ParseSize(*head.upload_offset) : std::nullopt;
  if (!offset) return Refusal(400, "bad_offset", "Upload-Offset is missing or not a size");
  if (*offset != state->offset) {
    TusAnswer answer = Refusal(409, "offset_mismatch", "Upload-Offset is not the upload's offset");
    answer.Set("Upload-Offset", std::to_string(state->offset));
    return answer;
  }
  if (head.upload_length) {
    const auto length = ParseSize(*head.upload_length);
    if (!length) return Refusal(400, "bad_length", "Upload-Length is not a size");
    if (state->length && *state->length != *length)
      return Refusal(400, "bad_length", "Upload-Length cannot change once set");
    if (*length > config_.max_size) return Refusal(413, "too_large", "the upload is larger than Tus-Max-Size");
    if (*length < state->offset + *head.content_length)
      return Refusal(400, "bad_length", "Upload-Length is shorter than the data");
    if (*length == 0 && !state->partial) return Refusal(422, "no_file_chosen", posix::ToUtf8(messages::kChooseFile));
    state->length = length;
  }
  const std::uint64_t bound = state->length.value_or(config_.max_size);
  if (*head.content_length > bound - state->offset)
    return Refusal(413, "too_large", "the data goes beyond the upload's length");
  std::optional<Checksum> checksum;
  if (head.upload_checksum) {
    ChecksumError error{};
    checksum = ParseChecksum(*head.upload_checksum, error);
    if (!checksum)
      return error == ChecksumError::kUnknown ? Refusal(400, "bad_checksum_algorithm", "unknown checksum algorithm")
                                              : Refusal(400, "bad_checksum", "Upload-Checksum is not well formed");
  }
  if (!store_.Lock(id)) return Locked();
  transfer = std::make_unique<Transfer>();
  transfer->service = this;
  // Read again under the lock: a request that held it may have moved the offset.
  auto locked = store_.Load(id);
  if (!locked || locked->expired) {
    transfer->state.id = id;
    transfer.reset();
    return locked ? Gone() : NotFound();
  }
  if (locked->offset != state->offset || locked->finished != state->finished) {
    transfer->state.id = id;
    transfer.reset();
    TusAnswer answer = Refusal(409, "offset_mismatch", "the upload changed meanwhile");
    answer.Set("Upload-Offset", std::to_string(locked->offset));
    return answer;
  }
  transfer->state = std::move(*state);
  transfer->start = *offset;
  transfer->length = *head.content_length;
  transfer->json = json;
  transfer->checksum = std::move(checksum);
  if (transfer->checksum) transfer->hasher = std::make_unique<Hasher>(transfer->checksum->algorithm);
  if (transfer->state.finished) {
    // Nothing more to take (an empty PATCH at the end): answered at End.
    return {};
  }
  transfer->fd = store_.OpenData(id, *offset);
  if (transfer->fd < 0) {
    transfer.reset();
    return ServerError("the upload's data file could not be opened");
  }
  return {};
}

TusAnswer Service::Delete(const std::string& id) {
  auto state = store_.Load(id);
  if (!state) return NotFound();
  if (!store_.Lock(id)) return Locked();
  store_.Remove(id);
  store_.Unlock(id);
  TusAnswer answer;
  answer.status = 204;
  return answer;
}

bool Service::Write(Transfer& transfer, const void* data, std::size_t size) {
  if (transfer.failed || transfer.fd < 0) return false;
  if (size > transfer.length - transfer.written) size = static_cast<std::size_t>(transfer.length - transfer.written);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(transfer.fd, bytes + done, size - done, static_cast<off_t>(transfer.start + transfer.written + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      transfer.failed = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (transfer.hasher) transfer.hasher->Update(data, size);
  transfer.written += size;
  return true;
}

// A body under a checksum counts only whole; any other is recorded as it comes.
bool Service::RecordDue(const Transfer& transfer) const {
  return !transfer.checksum && !transfer.failed && transfer.written - transfer.recorded >= kRecordEvery;
}

bool Service::Record(Transfer& transfer) {
  try {
    if (!store_.SyncData(transfer.fd)) return !(transfer.failed = true);
    transfer.state.offset = transfer.start + transfer.written;
    store_.Save(transfer.state);
    transfer.recorded = transfer.written;
    return true;
  } catch (const std::exception&) {
    transfer.failed = true;
    return false;
  }
}

TusAnswer Service::End(Transfer& transfer, bool complete) {
  UploadState& state = transfer.state;
  try {
    if (transfer.failed) {
      if (transfer.fd >= 0 && ::ftruncate(transfer.fd, static_cast<off_t>(transfer.start + transfer.recorded)) != 0) {
        // The state still counts only what was recorded.
      }
      return ServerError("the upload's data could not be written");
    }
    if (transfer.checksum) {
      const bool match = complete && transfer.hasher->Final() == transfer.checksum->digest;
      if (!match) {
        // The body is dropped whole: the offset stays where it was.
        if (transfer.fd >= 0 && ::ftruncate(transfer.fd, static_cast<off_t>(transfer.start)) != 0) {
          transfer.failed = true;
        }
        TusAnswer answer = Refusal(460, "checksum_mismatch", "the data does not match Upload-Checksum");
        answer.Set("Upload-Offset", std::to_string(transfer.start));
        return answer;
      }
    }
    if (transfer.fd >= 0 && !store_.SyncData(transfer.fd)) return ServerError("the upload's data could not be synced");
    state.offset = transfer.start + transfer.written;
    if (!state.finished) {
      state.expires = ExpiryFromNow();
      store_.Save(state);
    }
    TusAnswer answer;
    answer.status = transfer.created ? 201 : 204;
    if (transfer.created) answer.Set("Location", Location(state.id));
    answer.Set("Upload-Offset", std::to_string(state.offset));
    if (!complete) return answer;
    if (state.length && state.offset == *state.length && !state.finished) {
      if (transfer.fd >= 0) {
        ::close(transfer.fd);
        transfer.fd = -1;
      }
      if (state.partial) {
        state.finished = true;
        store_.Save(state);
        return answer;
      }
      Finish(state);
      return Outcome(state, transfer.json, std::move(answer));
    }
    Expires(answer, state);
    return answer;
  } catch (const std::exception&) {
    return ServerError("the upload could not be stored");
  }
}

}  // namespace pallun::host::tus
