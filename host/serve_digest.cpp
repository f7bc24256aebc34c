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
