#include "host/serve_checks.h"

#include <magic.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pallun::host::serve {

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewSha256() {
  Digest context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be set up");
  return context;
}

void Update(EVP_MD_CTX* context, const unsigned char* data, std::size_t size) {
  if (size && EVP_DigestUpdate(context, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::array<unsigned char, 32> Final(EVP_MD_CTX* context) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

Digest NewMd5() {
  Digest context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 could not be set up");
  return context;
}

Md5 FinalMd5(EVP_MD_CTX* context) {
  Md5 out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size()) throw std::runtime_error("MD5 failed");
  return out;
}

std::string Hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ Sha256Stream

struct Sha256Stream::State {
  // A piece queued for the hashing thread: a block of the stream's own, or
  // bytes it holds a share of.
  struct Piece {
    Bytes held;
    std::size_t block = kNoBlock;
    std::size_t size = 0;
  };
  static constexpr std::size_t kNoBlock = SIZE_MAX;

  Digest digest = NewSha256();
  std::uint64_t inline_left = kSha256InlineBytes;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;
  // Made as they are first needed; a block is the feeding thread's while it
  // fills it, the hashing thread's while it is queued.
  std::array<std::unique_ptr<unsigned char[]>, kSha256Blocks> blocks;
  std::size_t made = 0;
  std::vector<std::size_t> free_blocks;
  std::size_t filling = kNoBlock;  // the block the feeding thread copies into
  std::size_t filled = 0;
  std::size_t held_bytes = 0;  // of the queued shares
  bool ending = false;         // no more pieces come: hash what is queued, then stop
  bool dropped = false;        // the stream is abandoned: stop at once
  bool failed = false;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !queue.empty() || ending || dropped; });
      if (dropped || queue.empty()) return;
      Piece piece = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      const unsigned char* data = piece.block == kNoBlock ? piece.held.data() : blocks[piece.block].get();
      bool ok = true;
      try {
        Update(digest.get(), data, piece.size);
      } catch (const std::exception&) {
        ok = false;
      }
      piece.held = Bytes();  // the share goes back to its owner before the lock is taken
      lock.lock();
      if (!ok) failed = true;
      if (piece.block == kNoBlock) {
        held_bytes -= piece.size;
      } else {
        free_blocks.push_back(piece.block);
      }
      changed.notify_all();
    }
  }

  // Starts the hashing thread; false when none can be started (then the
  // stream goes on hashing inline).
  bool Start() {
    try {
      worker = std::thread([this] { Run(); });
      return true;
    } catch (const std::system_error&) {
      inline_left = UINT64_MAX;
      return false;
    }
  }

  // Queues the block being filled, if it holds anything. Under the lock.
  void PushFilling() {
    if (filling == kNoBlock) return;
    if (filled == 0) {
      free_blocks.push_back(filling);
    } else {
      queue.push_back(Piece{Bytes(), filling, filled});
    }
    filling = kNoBlock;
    filled = 0;
    changed.notify_all();
  }

  void Stop() noexcept {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mutex);
      dropped = true;
    }
    changed.notify_all();
    worker.join();
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

Sha256Stream::~Sha256Stream() {
  if (state_) state_->Stop();
}

// The first bytes (all of a small file) are hashed inline: a thread costs
// more than they do. Past them each piece is copied into a block and queued.
void Sha256Stream::Add(std::span<const unsigned char> data) {
  State& s = *state_;
  if (!s.worker.joinable()) {
    if (data.size() <= s.inline_left || !s.Start()) {
      Update(s.digest.get(), data.data(), data.size());
      s.inline_left -= std::min<std::uint64_t>(s.inline_left, data.size());
      return;
    }
  }
  std::unique_lock lock(s.mutex);
  while (!data.empty()) {
    if (s.filling == State::kNoBlock) {
      if (s.free_blocks.empty() && s.made < kSha256Blocks) {
        s.blocks[s.made] = std::make_unique_for_overwrite<unsigned char[]>(kSha256BlockSize);
        s.free_blocks.push_back(s.made++);
      }
      s.changed.wait(lock, [&] { return !s.free_blocks.empty(); });
      s.filling = s.free_blocks.back();
      s.free_blocks.pop_back();
      s.filled = 0;
    }
    const std::size_t take = std::min(kSha256BlockSize - s.filled, data.size());
    // The block is the feeding thread's until it is queued: copied unlocked.
    lock.unlock();
    std::copy_n(data.data(), take, s.blocks[s.filling].get() + s.filled);
    lock.lock();
    s.filled += take;
    data = data.subspan(take);
    if (s.filled == kSha256BlockSize) s.PushFilling();
  }
}

// Bytes that are not written over while a share of them is held are queued
// as they are, without a copy; at most kSha256Blocks blocks' worth wait.
void Sha256Stream::Add(const Bytes& bytes) {
  State& s = *state_;
  if (!s.worker.joinable()) {
    Add(bytes.span());
    return;
  }
  if (bytes.empty()) return;
  std::unique_lock lock(s.mutex);
  s.PushFilling();
  s.changed.wait(lock, [&] { return s.held_bytes < kSha256Blocks * kSha256BlockSize; });
  s.queue.push_back(State::Piece{bytes, State::kNoBlock, bytes.size()});
  s.held_bytes += bytes.size();
  s.changed.notify_all();
}

std::array<unsigned char, 32> Sha256Stream::Finish() {
  State& s = *state_;
  if (s.worker.joinable()) {
    {
      std::lock_guard lock(s.mutex);
      s.PushFilling();
      s.ending = true;
    }
    s.changed.notify_all();
    s.worker.join();
    if (s.failed) throw std::runtime_error("SHA-256 failed");
  }
  const std::array<unsigned char, 32> digest = Final(s.digest.get());
  state_.reset();
  return digest;
}

namespace {

// A file output whose bytes are hashed as they are written (on a thread of
// their own past the first bytes, so that the hash runs beside the page's
// parsing and writing rather than after it); the digest is recorded for the
// path when the file is closed, and dropped when it is abandoned. The MD5,
// when asked for, is taken inline: it is only for a part that carried a
// Content-MD5.
class HashingOutput final : public FileOutput {
 public:
  HashingOutput(std::unique_ptr<FileOutput> inner, std::function<void(WrittenFile)> record,
                std::function<void()> forget, bool sha256, bool md5, bool keep_head, const ClamdSettings* clamd)
      : inner_(std::move(inner)),
        record_(std::move(record)),
        forget_(std::move(forget)),
        digest_(sha256 ? std::make_unique<Sha256Stream>() : nullptr),
        md5_(md5 ? NewMd5() : nullptr),
        keep_head_(keep_head),
        scan_(clamd ? std::make_unique<ClamdScan>(*clamd) : nullptr) {}

  void Write(std::span<const unsigned char> data) override {
    inner_->Write(data);
    if (digest_) digest_->Add(data);
    if (md5_) Update(md5_.get(), data.data(), data.size());
    if (keep_head_ && head_.size() < kHeadBytes) {
      const std::size_t take = std::min(kHeadBytes - head_.size(), data.size());
      head_.append(reinterpret_cast<const char*>(data.data()), take);
    }
    size_ += data.size();
    if (scan_) scan_->Feed(data);
  }
  void Close() override {
    inner_->Close();
    WrittenFile file{digest_ ? Hex(digest_->Finish()) : std::string(), std::move(head_), size_, std::nullopt,
                     std::nullopt};
    if (scan_) file.scan = scan_->Finish();
    if (md5_) file.md5 = FinalMd5(md5_.get());
    record_(std::move(file));
  }
  void Abandon() noexcept override {
    inner_->Abandon();
    forget_();
  }
  std::shared_ptr<Spool> Contents() override { return inner_->Contents(); }

 private:
  std::unique_ptr<FileOutput> inner_;
  std::function<void(WrittenFile)> record_;
  std::function<void()> forget_;
  std::unique_ptr<Sha256Stream> digest_;
  Digest md5_;
  bool keep_head_;
  std::string head_;
  std::uint64_t size_ = 0;
  std::unique_ptr<ClamdScan> scan_;
};

}  // namespace

void CheckingPlatform::Record(const Text& path, WrittenFile file) {
  const std::lock_guard lock(files_->mutex);
  files_->map[path] = std::move(file);
}

void CheckingPlatform::Forget(const Text& path) {
  const std::lock_guard lock(files_->mutex);
  files_->map.erase(path);
}

// A part's Content-MD5 is told before any file of that part is written (on
// the whole-body road before the write is handed to a thread), so a write
// that reads the flag set hashes every file whose part carried one.
void CheckingPlatform::WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) {
  Forget(path);
  const bool md5 = any_md5_.load();
  if (!hash_files_ && !md5) return inner_.WriteNewFile(path, data, replace);
  inner_.WriteNewFile(path, data, replace);
  WrittenFile file{{}, {}, data.size(), std::nullopt, std::nullopt};
  if (hash_files_) {
    Digest digest = NewSha256();
    Update(digest.get(), data.data(), data.size());
    file.sha256 = Hex(Final(digest.get()));
  }
  if (md5) {
    Digest digest = NewMd5();
    Update(digest.get(), data.data(), data.size());
    file.md5 = FinalMd5(digest.get());
  }
  if (keep_heads_) file.head.assign(reinterpret_cast<const char*>(data.data()), std::min(kHeadBytes, data.size()));
  if (clamd_) {
    ClamdScan scan(*clamd_);
    scan.Feed(data);
    file.scan = scan.Finish();
  }
  Record(path, std::move(file));
}

std::unique_ptr<FileOutput> CheckingPlatform::CreateNewFile(const Text& path, bool replace) {
  Forget(path);
  const bool md5 = any_md5_.load();
  if (!hash_files_ && !md5) return inner_.CreateNewFile(path, replace);
  // The entries are reached through their own share: an output may be let go after the platform.
  auto record = [files = files_, path](WrittenFile file) {
    const std::lock_guard lock(files->mutex);
    files->map[path] = std::move(file);
  };
  auto forget = [files = files_, path] {
    const std::lock_guard lock(files->mutex);
    files->map.erase(path);
  };
  return std::make_unique<HashingOutput>(inner_.CreateNewFile(path, replace), std::move(record), std::move(forget),
                                         hash_files_, md5, keep_heads_, clamd_);
}

const WrittenFile* CheckingPlatform::Written(const Text& path) const {
  const std::lock_guard lock(files_->mutex);
  const auto it = files_->map.find(path);
  return it == files_->map.end() ? nullptr : &it->second;
}

void CheckingPlatform::FilePartHeader(std::span<const unsigned char> block) {
  PartMd5 part;
  part.expected = ContentMd5(block, part.bad);
  if (part.expected || part.bad) any_md5_.store(true);
  parts_.push_back(part);
}

struct HashingRequest::State {
  Sha256Stream digest;
};

HashingRequest::HashingRequest(std::shared_ptr<RequestObject> inner)
    : inner_(std::move(inner)), state_(std::make_unique<State>()) {}

HashingRequest::~HashingRequest() = default;

// A piece of the body is never written over while it is held, so the hash
// takes a share of it rather than a copy.
Bytes HashingRequest::BinaryRead(std::int32_t& count) {
  Bytes bytes = inner_->BinaryRead(count);
  state_->digest.Add(bytes);
  return bytes;
}

Bytes HashingRequest::ReadPiece(std::int32_t most) {
  Bytes bytes = inner_->ReadPiece(most);
  state_->digest.Add(bytes);
  return bytes;
}

std::array<unsigned char, 32> HashingRequest::Finish() {
  for (;;) {
    const Bytes rest = ReadPiece(1 << 16);
    if (rest.empty()) break;
  }
  return state_->digest.Finish();
}

std::optional<Md5> ContentMd5(std::span<const unsigned char> block, bool& bad) {
  bad = false;
  static constexpr std::string_view kName = "content-md5:";
  const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
  std::optional<Md5> found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kName.size()) continue;
    bool named = true;
    for (std::size_t i = 0; i < kName.size() && named; ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      named = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) == kName[i];
    }
    if (!named) continue;
    // A second Content-MD5 leaves the part's digest in doubt: malformed.
    if (found || bad) {
      bad = true;
      return std::nullopt;
    }
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // 16 bytes are 22 base64 characters and two of padding; the decoder
    // counts the padding as two bytes more.
    std::array<unsigned char, 18> decoded{};
    const int n = value.size() == 24
                      ? EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(value.data()), 24)
                      : -1;
    if (n != 18 || value[22] != '=' || value[23] != '=' || value[21] == '=') {
      bad = true;
      continue;
    }
    Md5 out{};
    std::copy_n(decoded.begin(), out.size(), out.begin());
    found = out;
  }
  if (bad) return std::nullopt;
  return found;
}

const Md5& EmptyMd5() {
  static const Md5 kEmpty = [] {
    Digest digest = NewMd5();
    return FinalMd5(digest.get());
  }();
  return kEmpty;
}

std::optional<std::array<unsigned char, 32>> Sha256Digest(std::string_view field, bool& bad) {
  bad = false;
  // A dictionary of algorithm=:base64: members; only sha-256 is taken.
  std::size_t at = 0;
  while (at < field.size()) {
    std::size_t end = field.find(',', at);
    if (end == std::string_view::npos) end = field.size();
    std::string_view member = field.substr(at, end - at);
    at = end + 1;
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    const std::size_t equals = member.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(member.substr(0, equals));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (name != "sha-256") continue;
    std::string_view value = member.substr(equals + 1);
    if (value.size() != 46 || value.front() != ':' || value.back() != ':') {
      bad = true;
      return std::nullopt;
    }
    value = value.substr(1, 44);
    std::array<unsigned char, 33> decoded{};
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(value.data()), 44);
    // 44 characters with one '=' of padding decode to 33 bytes, the last one padding.
    if (n != 33 || value[43] != '=' || value[42] == '=') {
      bad = true;
      return std::nullopt;
    }
    std::array<unsigned char, 32> out{};
    std::copy_n(decoded.begin(), 32, out.begin());
    return out;
  }
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& ContentTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"jpg", {"image/jpeg"}},
      {"jpeg", {"image/jpeg"}},
      {"png", {"image/png"}},
      {"gif", {"image/gif"}},
      {"webp", {"image/webp"}},
      {"bmp", {"image/bmp", "image/x-ms-bmp"}},
      {"tif", {"image/tiff"}},
      {"tiff", {"image/tiff"}},
      {"pdf", {"application/pdf"}},
      {"zip", {"application/zip"}},
      {"gz", {"application/gzip", "application/x-gzip"}},
      {"txt", {"text/"}},
      {"csv", {"text/"}},
      {"json", {"application/json", "text/"}},
      {"mp3", {"audio/mpeg"}},
      {"mp4", {"video/mp4"}},
      {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/zip"}},
      {"xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip"}},
      {"pptx", {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/zip"}},
  };
  return kTable;
}

namespace {

// One magic cookie per page thread: a cookie is not safe to share between
// threads, and loading the database costs more than a check.
struct Magic {
  magic_t cookie = nullptr;
  Magic() {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~Magic() {
    if (cookie) magic_close(cookie);
  }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;
};

}  // namespace

ContentVerdict CheckContent(std::string_view head, std::string_view extension, std::uint64_t size) {
  thread_local Magic magic;
  if (!magic.cookie) throw std::runtime_error("the magic database could not be loaded");
  ContentVerdict verdict;
  const char* type = magic_buffer(magic.cookie, head.data(), head.size());
  verdict.media_type = type ? type : "application/octet-stream";
  if (size == 0) return verdict;
  std::string ext(extension);
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [name, types] : ContentTable()) {
    if (name != ext) continue;
    verdict.checked = true;
    verdict.matches = std::any_of(types.begin(), types.end(), [&](const std::string& accepted) {
      return accepted.back() == '/' ? verdict.media_type.starts_with(accepted) : verdict.media_type == accepted;
    });
    break;
  }
  return verdict;
}

}  // namespace pallun::host::serve
