// SHA-256 streams (hashed on a thread of their own past the first MiB), the
// digest helpers, and the digests a client sends: a part's Content-MD5 and a
// body's Content-Digest / Repr-Digest.
#include "host/serve_digest.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace pallun::host::serve {

namespace evp {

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

}  // namespace evp

using evp::Digest;
using evp::Final;
using evp::FinalMd5;
using evp::NewMd5;
using evp::NewSha256;
using evp::Update;

// ------------------------------------------------------------ Sha256Stream

// The two threads hand blocks to each other under one lock, and each wakes
// the other only when it waits: the hashing thread sleeps only when nothing
// is queued, and the feeding thread, once every block is in use, sleeps
// until half of them are free again, so that it is woken once per few
// blocks rather than once per block.
struct Sha256Stream::State {
  static constexpr std::size_t kNoBlock = SIZE_MAX;
  // Free blocks that wake a feeding thread waiting for one.
  static constexpr std::size_t kWakeFree = std::max<std::size_t>(kSha256Blocks / 2, 1);

  struct Piece {
    std::size_t block = kNoBlock;
    std::size_t size = 0;
  };

  Digest digest = NewSha256();
  std::uint64_t inline_left = kSha256InlineBytes;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable work;  // the hashing thread waits on it for a block
  std::condition_variable room;  // the feeding thread waits on it for free blocks
  std::deque<Piece> queue;
  // Made as they are first needed; a block is the feeding thread's while it
  // fills it, the hashing thread's while it is queued.
  std::array<std::unique_ptr<unsigned char[]>, kSha256Blocks> blocks;
  std::size_t made = 0;
  std::vector<std::size_t> free_blocks;
  std::size_t filling = kNoBlock;  // the block the feeding thread copies into
  std::size_t filled = 0;
  bool worker_waiting = false;
  bool feeder_waiting = false;
  bool ending = false;   // no more blocks come: hash what is queued, then stop
  bool dropped = false;  // the stream is abandoned: stop at once
  bool failed = false;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (queue.empty() && !ending && !dropped) {
        worker_waiting = true;
        work.wait(lock);
        worker_waiting = false;
      }
      if (dropped || queue.empty()) return;
      const Piece piece = queue.front();
      queue.pop_front();
      lock.unlock();
      bool ok = true;
      try {
        Update(digest.get(), blocks[piece.block].get(), piece.size);
      } catch (const std::exception&) {
        ok = false;
      }
      lock.lock();
      if (!ok) failed = true;
      free_blocks.push_back(piece.block);
      if (feeder_waiting && free_blocks.size() >= kWakeFree) room.notify_one();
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

  // A block to fill, made or waited for. Under the lock.
  void TakeBlock(std::unique_lock<std::mutex>& lock) {
    if (free_blocks.empty() && made < kSha256Blocks) {
      blocks[made] = std::make_unique_for_overwrite<unsigned char[]>(kSha256BlockSize);
      free_blocks.push_back(made++);
    }
    if (free_blocks.empty()) {
      // Every block is queued: the hashing thread frees them all in time.
      feeder_waiting = true;
      room.wait(lock, [&] { return free_blocks.size() >= kWakeFree; });
      feeder_waiting = false;
    }
    filling = free_blocks.back();
    free_blocks.pop_back();
    filled = 0;
  }

  // Queues the block being filled, if it holds anything. Under the lock.
  void PushFilling() {
    if (filling == kNoBlock) return;
    if (filled == 0) {
      free_blocks.push_back(filling);
    } else {
      queue.push_back(Piece{filling, filled});
      if (worker_waiting) work.notify_one();
    }
    filling = kNoBlock;
    filled = 0;
  }

  // Stops the hashing thread: `drop` at once, else once the queue is hashed.
  void Join(bool drop) noexcept {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mutex);
      if (drop) {
        dropped = true;
      } else {
        PushFilling();
        ending = true;
      }
    }
    work.notify_one();
    worker.join();
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

Sha256Stream::~Sha256Stream() {
  if (state_) state_->Join(true);
}

// The first bytes (all of a small file) are hashed inline: a thread costs
// more than they do. Past them the bytes are copied into blocks, and each
// full block is queued for the hashing thread.
void Sha256Stream::Add(std::span<const unsigned char> data) {
  State& s = *state_;
  if (!s.worker.joinable()) {
    if (data.size() <= s.inline_left || !s.Start()) {
      Update(s.digest.get(), data.data(), data.size());
      s.inline_left -= std::min<std::uint64_t>(s.inline_left, data.size());
      return;
    }
  }
  while (!data.empty()) {
    if (s.filling == State::kNoBlock) {
      std::unique_lock lock(s.mutex);
      s.TakeBlock(lock);
    }
    // The block is the feeding thread's until it is queued: copied unlocked.
    const std::size_t take = std::min(kSha256BlockSize - s.filled, data.size());
    std::copy_n(data.data(), take, s.blocks[s.filling].get() + s.filled);
    s.filled += take;
    data = data.subspan(take);
    if (s.filled == kSha256BlockSize) {
      const std::lock_guard lock(s.mutex);
      s.PushFilling();
    }
  }
}

std::array<unsigned char, 32> Sha256Stream::Finish() {
  State& s = *state_;
  if (s.worker.joinable()) {
    s.Join(false);
    if (s.failed) throw std::runtime_error("SHA-256 failed");
  }
  const std::array<unsigned char, 32> digest = Final(s.digest.get());
  state_.reset();
  return digest;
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

}  // namespace pallun::host::serve
