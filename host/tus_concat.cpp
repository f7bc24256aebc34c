// The final upload of concatenation (Upload-Concat: final;...): the
// partial uploads' data joined into a new upload, which is then finished.
// Offered on the folder only (not with --store).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/tus_answers.h"
#include "host/tus_finish.h"
#include "host/tus_service.h"

namespace pallun::host::tus {

using namespace answers;  // NOLINT(google-build-using-namespace)

namespace {

// Succeeds only if exactly `size` bytes were copied. A size of 0 copies nothing and still
// succeeds, provided the source opens.
bool CopyInto(int to, const std::filesystem::path& from, std::uint64_t size) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::uint64_t left = size;
  while (left > 0) {
    // With null offsets the kernel uses and advances both descriptors' own file positions. A short
    // copy therefore resumes where it stopped, and the next part lands right behind this one:
    // after parts of 5 and 3 bytes, `to` stands at 8.
    const ssize_t n = ::copy_file_range(in, nullptr, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the source ended early; `left` stays above 0, so the result is false.
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return left == 0;
}

}  // namespace

// Validates the whole list, then locks the parts, and only then creates the new upload, so a
// refusal up to that point leaves no half-made upload behind.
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
    // A part whose length is still unset counts as unfinished too, which makes the dereferences of
    // `length` below valid.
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
  // `held` lists only locks this call obtained, so giving up midway does not unlock a part another
  // request holds.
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
    // After the first failure the remaining copies and the sync are skipped, but the descriptor is
    // still closed.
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
    // Set only once all copies and the sync succeeded, so the saved state does not claim bytes
    // that were not joined.
    state.offset = total;
    store_.Save(state);
    // The parts are spent: their data now is the final upload's.
    for (const auto& part : parts) store_.Remove(part.id);
    release();
    held.clear();
  } catch (...) {
    // No guard object owns the locks, so they are released by hand before the exception travels
    // on.
    release();
    throw;
  }
  Finish(state);
  TusAnswer answer;
  answer.status = 201;
  answer.Set("Location", Location(state.id));
  return Outcome(state, true, std::move(answer));
}

}  // namespace pallun::host::tus
