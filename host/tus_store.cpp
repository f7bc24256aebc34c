/*
 * Keeps each upload as two files in one folder, ID.json for the state and ID.data for the bytes,
 * and turns states into JSON and back. Bytes may reach the data file before the state counts them;
 * Load lowers an offset the file cannot back, and OpenData cuts bytes the state does not count.
 * Lock keeps requests and Sweep off the same upload within this process; the other methods do not
 * test it, so callers take it before they change an existing upload.
 */
#include "host/tus_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "host/tus_protocol.h"

namespace pallun::host::tus {

namespace {

// A write may take only part of the text, so the loop goes on from there. A return of 0 counts as
// failure, since retrying could loop for ever.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// A missing "length" stands for a deferred one. extra_json must be valid JSON or parse throws;
// dump throws as well when a string is not valid UTF-8.
std::string StateJson(const UploadState& state, const std::string& extra_json) {
  nlohmann::json j{{"offset", state.offset},   {"metadata", state.metadata}, {"expires", state.expires},
                   {"partial", state.partial}, {"parts", state.parts},       {"finished", state.finished},
                   {"expired", state.expired}};
  if (state.length) j["length"] = *state.length;
  if (state.finished) {
    j["resultStatus"] = state.result_status;
    j["result"] = state.result;
  }
  const auto& in_store = state.in_store;
  if (!in_store.upload_id.empty() || in_store.pending > 0) {
    j["store"] = {{"uploadId", in_store.upload_id},
                  {"etags", in_store.etags},
                  {"inParts", in_store.in_parts},
                  {"pending", in_store.pending},
                  {"pendingName", in_store.pending_name}};
  }
  if (!extra_json.empty()) j["lease"] = nlohmann::json::parse(extra_json);
  return j.dump();
}

// A missing key or wrong type gives nullopt, the same as text that is not JSON. A key added later
// should be read through contains, as "length" is; read with at alone, it would make the states
// already written unreadable.
std::optional<UploadState> StateFromJson(std::string_view id, const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UploadState state;
  try {
    state.id = std::string(id);
    state.offset = j.at("offset").get<std::uint64_t>();
    if (j.contains("length")) state.length = j.at("length").get<std::uint64_t>();
    state.metadata = j.at("metadata").get<std::string>();
    state.expires = j.at("expires").get<std::int64_t>();
    state.partial = j.at("partial").get<bool>();
    state.parts = j.at("parts").get<std::vector<std::string>>();
    state.finished = j.at("finished").get<bool>();
    state.expired = j.at("expired").get<bool>();
    if (state.finished) {
      state.result_status = j.at("resultStatus").get<int>();
      state.result = j.at("result").get<std::string>();
    }
    if (j.contains("store")) {
      const auto& s = j.at("store");
      state.in_store.upload_id = s.at("uploadId").get<std::string>();
      state.in_store.etags = s.at("etags").get<std::vector<std::string>>();
      state.in_store.in_parts = s.at("inParts").get<std::uint64_t>();
      state.in_store.pending = s.at("pending").get<std::uint64_t>();
      state.in_store.pending_name = s.at("pendingName").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return state;
}

Store::Store(std::filesystem::path folder, bool fsync) : folder_(std::move(folder)), fsync_(fsync) {}

// Sixteen random bytes become 32 hex digits: 0xa7 gives "a7", from 0xa7 >> 4 = 10 and 0xa7 & 15 =
// 7. Throws rather than return an id made of fewer bytes.
std::string Store::NewId() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for an upload id");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::filesystem::path Store::StatePath(std::string_view id) const { return folder_ / (std::string(id) + ".json"); }
std::filesystem::path Store::DataPath(std::string_view id) const { return folder_ / (std::string(id) + ".data"); }

// A new or renamed entry is sure to survive a power loss only once the folder itself is synced.
// Failure here is not reported.
void Store::SyncFolder() const {
  if (!fsync_) return;
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void Store::MakeFolder() const {
  // The folder is made with the first upload: a host that never takes one
  // leaves the temporary folder as it found it.
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (!std::filesystem::is_directory(folder_))
    throw std::runtime_error("cannot create the folder of resumable uploads " + folder_.string());
}

void Store::Create(const UploadState& state) {
  MakeFolder();
  // O_EXCL makes an id already in use fail here instead of sharing its data file.
  const int fd = ::open(DataPath(state.id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create an upload's data file");
  ::close(fd);
  Save(state);
}

void Store::Save(const UploadState& state) {
  const std::string text = StateJson(state);
  const std::filesystem::path path = StatePath(state.id);
  std::filesystem::path temp = path;
  temp += ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write an upload's state");
  // Synced before the rename, or a crash could leave the final name on a file whose content never
  // reached the disk. Until the rename, readers find the old state whole.
  const bool ok = WriteAll(fd, text) && (!fsync_ || ::fsync(fd) == 0);
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write an upload's state");
  }
  SyncFolder();
}

std::optional<UploadState> Store::Load(std::string_view id) const {
  if (!ValidId(id)) return std::nullopt;
  std::ifstream in(StatePath(id), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto state = StateFromJson(id, text.str());
  if (!state) return std::nullopt;
  // Never beyond what the data file holds.
  if (!state->finished && !state->expired) {
    // If the state records 32 MiB and the file holds 16 MiB after a crash, the offset becomes 16
    // MiB; a missing file gives 0. Finished and expired uploads are passed over, as their data is
    // removed and their offset would drop to 0.
    struct stat st {};
    const std::uint64_t size = ::stat(DataPath(id).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (state->offset > size) state->offset = size;
  }
  return state;
}

// With offset 100 and a file of 130 bytes, the last 30 are cut. A shorter file would be filled up
// with zeros, so the offset should come from Load. The descriptor belongs to the caller and stands
// at position 0, not at the offset.
int Store::OpenData(std::string_view id, std::uint64_t offset) const {
  const int fd = ::open(DataPath(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Store::SyncData(int fd) const { return !fsync_ || ::fdatasync(fd) == 0; }

void Store::RemoveData(std::string_view id) const { ::unlink(DataPath(id).c_str()); }

void Store::Remove(std::string_view id) const {
  ::unlink(StatePath(id).c_str());
  RemoveData(id);
  SyncFolder();
}

// Does not wait for the holder: false means the id is held, even by the same thread. The set is in
// memory, so no lock outlasts the process.
bool Store::Lock(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_.insert(id).second;
}

void Store::Unlock(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_.erase(id);
}

// Works in two stages. With expires 1000 and keep 3600, an unfinished upload loses its data at the
// first sweep from 1000 on, but its state stays, marked expired, until a sweep from 4600 on
// removes it. Only the first stage is counted in the result.
std::size_t Store::Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds keep) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::size_t expired = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::filesystem::path& path = entry.path();
    // A state write cut short by a crash leaves its ".new" file.
    if (path.extension() == ".new") {
      std::filesystem::remove(path, ec);
      continue;
    }
    if (path.extension() != ".json") continue;
    const std::string id = path.stem().string();
    // An upload in use is passed over until a later sweep. The state is loaded only after locking,
    // so the decision does not rest on one a request is changing.
    if (!ValidId(id) || !Lock(id)) continue;
    try {
      if (auto state = Load(id)) {
        if (!state->finished && !state->expired && state->expires <= seconds) {
          RemoveData(id);
          state->expired = true;
          Save(*state);
          ++expired;
        } else if ((state->finished || state->expired) && state->expires + keep.count() <= seconds) {
          Remove(id);
        }
      }
    } catch (const std::exception&) {
      // Left for the next sweep.
    }
    Unlock(id);
  }
  return expired;
}

}  // namespace pallun::host::tus
