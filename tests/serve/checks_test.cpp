// The streamed SHA-256 of `pallun serve`'s checks against OpenSSL's one-shot
// digest: bytes added in pieces of every size, as copies and as held shares,
// across the point where hashing moves to its own thread.
#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// Pieces of 0 to 3 blocks (odd sizes, empty ones among them), alternately
// copied and held, over sizes below, at and far past the inline part.
TEST(Sha256Stream, MatchesTheDigestOfTheWholeInPiecesOfAnySize) {
  const std::size_t sizes[] = {
      0, 1, kSha256InlineBytes, kSha256InlineBytes + 1, kSha256InlineBytes + 5 * kSha256BlockSize + 17, 9 << 20};
  for (const bool held : {false, true}) {
    for (const std::size_t size : sizes) {
      const auto data = Random(size, static_cast<unsigned>(size));
      std::mt19937 random(7);
      std::uniform_int_distribution<std::size_t> piece(0, 3 * kSha256BlockSize);
      Sha256Stream stream;
      bool copy = true;
      for (std::size_t at = 0; at < size;) {
        const std::size_t take = std::min(piece(random), size - at);
        if (held && !copy) {
          // A share of the caller's bytes, which it drops at once.
          auto owner = std::make_shared<std::vector<unsigned char>>(data.begin() + at, data.begin() + at + take);
          stream.Add(Bytes(owner, owner->data(), owner->size()));
        } else {
          stream.Add(std::span<const unsigned char>(data.data() + at, take));
        }
        copy = !copy;
        at += take;
      }
      EXPECT_EQ(stream.Finish(), OneShot(data)) << "size " << size << (held ? " with held pieces" : "");
    }
  }
}

// A stream dropped before Finish (an abandoned file) stops its thread with
// pieces still queued and lets go of the shares it held.
TEST(Sha256Stream, DroppedUnfinishedLetsGoOfWhatItHeld) {
  const auto data = Random(4 << 20, 3);
  auto owner = std::make_shared<std::vector<unsigned char>>(data);
  {
    Sha256Stream stream;
    stream.Add(std::span<const unsigned char>(data));
    for (int i = 0; i < 4; ++i) stream.Add(Bytes(owner, owner->data() + i * 1000, 1000));
  }
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace pallun::host::serve
