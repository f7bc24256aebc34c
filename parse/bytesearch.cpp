// The key search under every parse: a first-and-last-byte filter over 16 or
// 32 positions at a time where the processor has vector compares (chosen once,
// at the first search), else memchr on the first byte.
#include "parse/bytesearch.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PALLUN_X86_VECTORS 1
#include <immintrin.h>
#endif

namespace pallun {

namespace {

// Positions [i, end) one by one: `end` is the number of places the key can start.
const unsigned char* ScalarFrom(const unsigned char* data, std::size_t i, std::size_t end, std::string_view key) {
  const unsigned char first = static_cast<unsigned char>(key.front());
  const unsigned char last = static_cast<unsigned char>(key.back());
  const std::size_t k = key.size();
  while (i < end) {
    const void* hit = std::memchr(data + i, first, end - i);
    if (!hit) return nullptr;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[i + k - 1] == last && std::memcmp(data + i + 1, key.data() + 1, k - 2) == 0) return data + i;
    ++i;
  }
  return nullptr;
}

#if PALLUN_X86_VECTORS

// Each set bit of `mask` is a candidate start at data + base + bit.
inline const unsigned char* Confirm(const unsigned char* data, std::size_t base, unsigned mask, std::string_view key) {
  while (mask != 0) {
    const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(mask));
    if (std::memcmp(data + at + 1, key.data() + 1, key.size() - 2) == 0) return data + at;
    mask &= mask - 1;
  }
  return nullptr;
}

// Bit j set when the key's first byte stands at p + j and its last byte at p + j + k - 1.
__attribute__((target("sse2"))) inline unsigned Candidates16(const unsigned char* p, std::size_t k, __m128i first,
                                                              __m128i last) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
}

__attribute__((target("avx2"))) inline unsigned Candidates32(const unsigned char* p, std::size_t k, __m256i first,
                                                              __m256i last) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
}

__attribute__((target("sse2"))) const unsigned char* SearchSse2(const unsigned char* data, std::size_t size,
                                                                 std::string_view key) {
  const std::size_t k = key.size();
  const std::size_t end = size - k + 1;
  const __m128i first = _mm_set1_epi8(key.front());
  const __m128i last = _mm_set1_epi8(key.back());
  if (end < 16) return ScalarFrom(data, 0, end, key);
  std::size_t i = 0;
  for (; i + 16 <= end; i += 16) {
    if (unsigned mask = Candidates16(data + i, k, first, last)) {
      if (const unsigned char* hit = Confirm(data, i, mask, key)) return hit;
    }
  }
  if (i == end) return nullptr;
  // The last 16 places, without those already tested.
  const std::size_t tail = end - 16;
  const unsigned mask = Candidates16(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return Confirm(data, tail, mask, key);
}

__attribute__((target("avx2"))) const unsigned char* SearchAvx2(const unsigned char* data, std::size_t size,
                                                                 std::string_view key) {
  const std::size_t k = key.size();
  const std::size_t end = size - k + 1;
  if (end < 32) return SearchSse2(data, size, key);
  const __m256i first = _mm256_set1_epi8(key.front());
  const __m256i last = _mm256_set1_epi8(key.back());
  std::size_t i = 0;
  // Two vectors a round while nothing matches: long file data goes by at memory speed.
  for (; i + 64 <= end; i += 64) {
    const unsigned low = Candidates32(data + i, k, first, last);
    const unsigned high = Candidates32(data + i + 32, k, first, last);
    if ((low | high) == 0) continue;
    if (const unsigned char* hit = Confirm(data, i, low, key)) return hit;
    if (const unsigned char* hit = Confirm(data, i + 32, high, key)) return hit;
  }
  for (; i + 32 <= end; i += 32) {
    if (unsigned mask = Candidates32(data + i, k, first, last)) {
      if (const unsigned char* hit = Confirm(data, i, mask, key)) return hit;
    }
  }
  if (i == end) return nullptr;
  const std::size_t tail = end - 32;
  const unsigned mask = Candidates32(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return Confirm(data, tail, mask, key);
}

using SearchFn = const unsigned char* (*)(const unsigned char*, std::size_t, std::string_view);

SearchFn ChooseSearch() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SearchAvx2;
  if (__builtin_cpu_supports("sse2")) return SearchSse2;
  return [](const unsigned char* data, std::size_t size, std::string_view key) {
    return ScalarFrom(data, 0, size - key.size() + 1, key);
  };
}

#endif

}  // namespace

const unsigned char* SearchKey(const unsigned char* data, std::size_t size, std::string_view key) {
#if PALLUN_X86_VECTORS
  static const SearchFn search = ChooseSearch();
  return search(data, size, key);
#else
  return ScalarFrom(data, 0, size - key.size() + 1, key);
#endif
}

}  // namespace pallun
