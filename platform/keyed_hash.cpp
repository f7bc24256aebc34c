#include "platform/keyed_hash.h"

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
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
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
  for (std::size_t i = 0; i < (size & 7); ++i) last |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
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
