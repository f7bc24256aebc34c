#include "platform/keyed_hash.h"

#include <bit>
#include <cstring>
#include <random>

namespace pallun {

namespace {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Drawn once, at the first hash, from the system's random source.
const SipKey &ProcessKey() {
  static const SipKey key = [] {
    std::random_device source;
    auto draw = [&] { return (static_cast<std::uint64_t>(source()) << 32) ^ source(); };
    return SipKey{draw(), draw()};
  }();
  return key;
}

inline std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
};

inline std::uint64_t LoadLittle64(const unsigned char *p) {
  std::uint64_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  }
  return x;
}

inline std::uint64_t LoadLittle32(const unsigned char *p) {
  std::uint32_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, p, 4);
  } else {
    for (int i = 3; i >= 0; --i) x = (x << 8) | p[i];
  }
  return x;
}

// The last 1 to 7 bytes as a little-endian word (0 for none): two loads that
// may overlap for 4 or more (the bytes both hold land on the same bits), three
// single bytes that may be the same one below that.
inline std::uint64_t LoadTail(const unsigned char *p, std::size_t n) {
  if (n >= 4) return LoadLittle32(p) | (LoadLittle32(p + n - 4) << (8 * (n - 4)));
  if (n == 0) return 0;
  return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

}  // namespace

// SipHash with one compression round per word and three finalisation rounds.
std::uint64_t KeyedHashBytes(const void *data, std::size_t size) {
  const SipKey &key = ProcessKey();
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
             key.k1 ^ 0x7465646279746573ull};
  const auto *in = static_cast<const unsigned char *>(data);
  const std::size_t whole = size & ~static_cast<std::size_t>(7);
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = LoadLittle64(in + i);
    s.v3 ^= m;
    s.Round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(size & 0xff) << 56;
  last |= LoadTail(in + whole, size & 7);
  s.v3 ^= last;
  s.Round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace pallun
