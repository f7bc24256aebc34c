// The bodies of the resumable road: a PATCH (or a creation with data)
// holds its upload while its body is written into the data file, recorded
// in the state as it comes, and ended. With --store the data file is the
// request's spool, and what it holds goes into the store (tus_remote.h) as
// parts or as the pending object.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "component/names.h"
#include "host/tus_answers.h"
#include "host/tus_service.h"

namespace pallun::host::tus {

using namespace answers;  // NOLINT(google-build-using-namespace)

namespace {

// A long body is recorded in the state this often while it comes.
constexpr std::uint64_t kRecordEvery = 16ull << 20;

}  // namespace

Transfer::~Transfer() {
  if (fd >= 0) ::close(fd);
  if (service) service->UnlockUpload(state.id);
}

TusAnswer Service::Patch(const TusHead& head, const std::string& id, bool json, std::unique_ptr<Transfer>& transfer) {
  auto state = LoadState(id);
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
    if (*length == 0 && !state->partial)
      return Refusal(422, "no_file_chosen", posix::ToUtf8(names::MessageText(error_code::kNoFile)));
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
  if (!LockUpload(id)) return Locked();
  transfer = std::make_unique<Transfer>();
  transfer->service = this;
  // Read again under the lock: a request that held it may have moved the offset.
  auto locked = LoadState(id);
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
  if (remote_) {
    // The spool begins with the pending bytes, after the parts.
    transfer->base = transfer->state.in_store.in_parts;
    transfer->fd = remote_->OpenSpool(transfer->state);
  } else {
    transfer->fd = store_.OpenData(id, *offset);
  }
  if (transfer->fd < 0) {
    transfer.reset();
    return ServerError("the upload's data file could not be opened");
  }
  return {};
}

bool Service::Write(Transfer& transfer, const void* data, std::size_t size) {
  if (transfer.failed || transfer.fd < 0) return false;
  if (size > transfer.length - transfer.written) size = static_cast<std::size_t>(transfer.length - transfer.written);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(transfer.fd, bytes + done, size - done,
                               static_cast<off_t>(transfer.start - transfer.base + transfer.written + done));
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
// With the store, a part's worth goes into the store as a part, and the
// lease is renewed while the body comes.
bool Service::RecordDue(const Transfer& transfer) const {
  if (transfer.checksum || transfer.failed) return false;
  if (remote_) {
    return transfer.start + transfer.written - transfer.base >= remote_->PartSize() ||
           remote_->RenewDue(transfer.state.id);
  }
  return transfer.written - transfer.recorded >= kRecordEvery;
}

bool Service::Record(Transfer& transfer) {
  if (remote_) return RecordInStore(transfer);
  try {
    if (!store_.SyncData(transfer.fd)) return !(transfer.failed = true);
    transfer.state.offset = transfer.start + transfer.written;
    SaveState(transfer.state);
    transfer.recorded = transfer.written;
    return true;
  } catch (const std::exception&) {
    transfer.failed = true;
    return false;
  }
}

TusAnswer Service::End(Transfer& transfer, bool complete) {
  if (remote_ && !transfer.failed && !transfer.checksum) return EndInStore(transfer, complete);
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
        if (transfer.fd >= 0 && ::ftruncate(transfer.fd, static_cast<off_t>(transfer.start - transfer.base)) != 0) {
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
      SaveState(state);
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
        SaveState(state);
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

bool Service::RecordInStore(Transfer& transfer) {
  try {
    const std::uint64_t spooled = transfer.start + transfer.written - transfer.base;
    if (spooled < remote_->PartSize()) {
      SaveState(transfer.state);  // the lease renewed
      return true;
    }
    std::string error;
    if (!remote_->Commit(transfer.state, transfer.fd, spooled, false, error)) {
      std::fprintf(stderr, "pallun serve: the object store did not take an upload's part: %s\n", error.c_str());
      return !(transfer.failed = true);
    }
    // The spool starts again after the part.
    if (::ftruncate(transfer.fd, 0) != 0) return !(transfer.failed = true);
    transfer.base = transfer.state.in_store.in_parts;
    transfer.recorded = transfer.written;
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pallun serve: %s\n", e.what());
    transfer.failed = true;
    return false;
  }
}

// The end of a body with the store, without a checksum's refusal or a
// failure (End answers those): what the spool holds goes into the store,
// and a finished upload is saved from there.
TusAnswer Service::EndInStore(Transfer& transfer, bool complete) {
  UploadState& state = transfer.state;
  try {
    const std::uint64_t end = transfer.start + transfer.written;
    const bool done = complete && state.length && end == *state.length && !state.finished;
    std::string error;
    if (!state.finished) state.expires = ExpiryFromNow();
    // The last of an upload sent in parts is its last part; an upload that
    // fits in the spool is saved from it.
    if (!state.finished && !(done && state.in_store.etags.empty()) &&
        !remote_->Commit(state, transfer.fd, end - transfer.base, done, error)) {
      std::fprintf(stderr, "pallun serve: the object store did not take an upload's data: %s\n", error.c_str());
      return StoreUnavailableAnswer();
    }
    state.offset = end;
    TusAnswer answer;
    answer.status = transfer.created ? 201 : 204;
    if (transfer.created) answer.Set("Location", Location(state.id));
    answer.Set("Upload-Offset", std::to_string(state.offset));
    if (done) {
      Finish(state);
      return Outcome(state, transfer.json, std::move(answer));
    }
    store_.RemoveData(state.id);
    Expires(answer, state);
    return answer;
  } catch (const StoreUnavailable& e) {
    std::fprintf(stderr, "pallun serve: %s\n", e.what());
    return StoreUnavailableAnswer();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pallun serve: %s\n", e.what());
    return ServerError("the upload could not be stored");
  }
}

}  // namespace pallun::host::tus
