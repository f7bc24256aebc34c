// The streamed SHA-256 of `pallun serve`'s checks against OpenSSL's one-shot
// digest: bytes added in pieces of every size, across the point where
// hashing moves to its own thread.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "host/serve_checks.h"

namespace pallun::host::serve {
namespace {

std::array<unsigned char, 32> OneShot(const std::vector<unsigned char>& data) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
  return out;
}

std::vector<unsigned char> Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> data(size);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  return data;
}

// Pieces of 0 to 3 blocks (odd sizes, empty ones among them), over sizes
// below, at and far past the inline part, each handed from one buffer that
// the caller writes over as soon as Add returns: the stream must have taken
// its copy by then, whether it hashes inline or on its thread, and whether
// it waited for a free block or not.
TEST(Sha256Stream, MatchesTheDigestOfTheWholeInPiecesOfAnySize) {
  const std::size_t sizes[] = {
      0, 1, kSha256InlineBytes, kSha256InlineBytes + 1, kSha256InlineBytes + 5 * kSha256BlockSize + 17, 9 << 20};
  std::vector<unsigned char> scratch(3 * kSha256BlockSize);
  for (const std::size_t size : sizes) {
    const auto data = Random(size, static_cast<unsigned>(size));
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> piece(0, 3 * kSha256BlockSize);
    Sha256Stream stream;
    for (std::size_t at = 0; at < size;) {
      const std::size_t take = std::min(piece(random), size - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), take, scratch.begin());
      stream.Add(std::span<const unsigned char>(scratch.data(), take));
      std::fill(scratch.begin(), scratch.end(), static_cast<unsigned char>(0xA5));
      at += take;
    }
    EXPECT_EQ(stream.Finish(), OneShot(data)) << "size " << size;
  }
}

// A stream dropped before Finish (an abandoned file) stops its thread at
// once, with every block still queued and the feeding thread having waited
// for room.
TEST(Sha256Stream, DroppedUnfinishedStopsWithBlocksQueued) {
  const auto data = Random(kSha256InlineBytes + 3 * kSha256Blocks * kSha256BlockSize, 3);
  for (const std::size_t piece : {std::size_t{4096}, kSha256BlockSize, 3 * kSha256BlockSize}) {
    Sha256Stream stream;
    for (std::size_t at = 0; at < data.size(); at += piece)
      stream.Add(std::span<const unsigned char>(data.data() + at, std::min(piece, data.size() - at)));
  }
}

}  // namespace
}  // namespace pallun::host::serve
