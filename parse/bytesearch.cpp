// The key search under every parse. A first-and-last-byte filter finds the
// candidate positions, 16 or 32 at a time where the processor has vector
// compares (chosen once, at the first search), else by memchr on the first
// byte; only candidates are compared whole. On ordinary bodies candidates are
// rare and this runs at memory speed.
//
// The filter alone is quadratic on hostile data: a long key over data that
// repeats its first and last byte everywhere (a delimiter of dashes over data
// of dashes) makes every position a candidate whose comparison runs nearly the
// whole key. So the search counts the bytes its comparisons cost, and once
// they exceed a few times the bytes passed it goes on with Two-Way
// (Crochemore and Perrin), whose comparisons are bounded by twice the data's
// length whatever the key. Two-Way still jumps from candidate to candidate
// where its shifts allow it, so data without candidates is passed at the
// filter's speed on that road too. Every search is linear in its data plus
// the key's length.
#include "parse/bytesearch.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PALLUN_X86_VECTORS 1
#include <immintrin.h>
#endif

namespace pallun {

namespace {

using Ssize = std::ptrdiff_t;

// Comparison bytes a search may spend per byte it has passed, beyond a fixed
// allowance, before it goes on with Two-Way. On ordinary bodies candidates are
// too rare to come near it; the allowance lets a short search meet a few
// near-misses (a line of dashes in a text file) without the hand-over. The
// searches take their budget as a type: this one, fixed at compile time, for
// SearchKey; a SearchBudget at run time for the tests.
struct FixedBudget {
  static constexpr std::size_t per_byte = 4;
  static constexpr std::size_t allowance = 4096;
};

// Keys up to this length have their candidates compared a block (16 or 32
// places) at a time and the budget looked at once a block: a block of short
// keys overshoots it by a few KiB at most. Longer keys are compared one
// candidate at a time with the budget looked at after each, so that a block
// of near-copies of a long key never costs more than one key beyond it. A
// conformant boundary has at most 70 characters, so every delimiter line a
// client writes (at most 72 bytes) and every other key the parser has is short.
constexpr std::size_t kShortKey = 80;

template <class Budget>
inline bool OverBudget(std::size_t spent, std::size_t at, Budget budget) {
  return spent > budget.per_byte * (at + 1) + budget.allowance;
}

// The number of leading bytes at which `a` and `b` agree, of `n`; eight at a time.
std::size_t AgreeForward(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (const std::uint64_t diff = x ^ y) {
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return i + static_cast<std::size_t>(bits / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The number of trailing bytes at which `a` and `b` agree, of `n`; eight at a time.
std::size_t AgreeBackward(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::size_t i = n;  // a[i..n) and b[i..n) agree
  for (; i >= 8; i -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i - 8, 8);
    std::memcpy(&y, b + i - 8, 8);
    if (const std::uint64_t diff = x ^ y) {
      const int bits = std::endian::native == std::endian::little ? std::countl_zero(diff) : std::countr_zero(diff);
      return n - i + static_cast<std::size_t>(bits / 8);
    }
  }
  while (i > 0 && a[i - 1] == b[i - 1]) --i;
  return n - i;
}

// Compares the key's inner bytes (all but the first and last, which the
// filter matched) with the candidate at `at`. A comparison that failed is
// counted in `spent` as if it had run the whole key: a bound, without a
// second look at the bytes.
inline bool InnerMatches(const unsigned char* at, std::string_view key, std::size_t& spent) {
  const std::size_t inner = key.size() - 2;
  if (std::memcmp(at + 1, key.data() + 1, inner) == 0) return true;
  spent += inner;
  return false;
}

// The first position in [i, end) where the key's first and last byte stand, or
// `end`; by memchr on the first byte.
std::size_t NextCandidateScalar(const unsigned char* data, std::size_t i, std::size_t end, std::string_view key) {
  const unsigned char first = static_cast<unsigned char>(key.front());
  const unsigned char last = static_cast<unsigned char>(key.back());
  const std::size_t k = key.size();
  while (i < end) {
    const void* hit = std::memchr(data + i, first, end - i);
    if (!hit) return end;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[i + k - 1] == last) return i;
    ++i;
  }
  return end;
}

// Two-Way over the places [from, end) that `data` offers a key of `key.size()`
// bytes; `next(i)` gives the first candidate at or after i (or `end`).
//
// The key is cut at a critical position into a left part x[0, ell] and a right
// part x[ell + 1, m). Each place is tried right part first, left to right; a
// mismatch there moves the place past it. When the right part matches, the
// left part is compared right to left, and the place moves by the key's
// period (remembering the prefix already known to match) or, for a key
// without a short period, past the whole left part.
KeySearch::Factors Factorize(std::string_view key) {
  const auto* x = reinterpret_cast<const unsigned char*>(key.data());
  const Ssize m = static_cast<Ssize>(key.size());

  // The maximal suffix of the key under the byte order (or its reverse), with
  // the period of that suffix; -1 stands for the whole key.
  auto maximal_suffix = [&](bool reversed, Ssize& period) {
    Ssize start = -1, j = 0, k = 1;
    period = 1;
    while (j + k < m) {
      const unsigned char a = x[j + k];
      const unsigned char b = x[start + k];
      if (reversed ? a > b : a < b) {
        j += k;
        k = 1;
        period = j - start;
      } else if (a == b) {
        if (k != period) {
          ++k;
        } else {
          j += period;
          k = 1;
        }
      } else {
        start = j;
        j = start + 1;
        k = period = 1;
      }
    }
    return start;
  };
  Ssize period_a = 0, period_b = 0;
  const Ssize suffix_a = maximal_suffix(false, period_a);
  const Ssize suffix_b = maximal_suffix(true, period_b);
  KeySearch::Factors factors;
  factors.ell = suffix_a > suffix_b ? suffix_a : suffix_b;
  factors.period = suffix_a > suffix_b ? period_a : period_b;
  factors.periodic = std::memcmp(x, x + factors.period, static_cast<std::size_t>(factors.ell + 1)) == 0;
  if (!factors.periodic) factors.period = std::max(factors.ell + 1, m - factors.ell - 1) + 1;
  return factors;
}

template <class Next>
const unsigned char* TwoWayFrom(const unsigned char* data, std::size_t from, std::size_t end, std::string_view key,
                                Next next, const KeySearch::Factors& factors) {
  const auto* x = reinterpret_cast<const unsigned char*>(key.data());
  const Ssize m = static_cast<Ssize>(key.size());
  const Ssize ell = factors.ell;
  const Ssize period = factors.period;

  auto left_agrees = [&](const unsigned char* y, Ssize low) {
    const auto n = static_cast<std::size_t>(ell + 1 - low);
    return AgreeBackward(x + low, y + low, n) == n;
  };

  std::size_t j = next(from);
  if (factors.periodic) {
    // The key has period `period`: after a whole match of the right part,
    // the next place shares the key's first m - period bytes with this one.
    Ssize memory = -1;
    while (j < end) {
      const unsigned char* y = data + j;
      const Ssize start = std::max(ell, memory) + 1;
      const Ssize i =
          start + static_cast<Ssize>(AgreeForward(x + start, y + start, static_cast<std::size_t>(m - start)));
      if (i < m) {
        j = next(j + static_cast<std::size_t>(i - ell));
        memory = -1;
        continue;
      }
      if (memory >= ell || left_agrees(y, memory + 1)) return y;
      j += static_cast<std::size_t>(period);
      memory = m - period - 1;
    }
    return nullptr;
  }
  while (j < end) {
    const unsigned char* y = data + j;
    const Ssize i =
        ell + 1 + static_cast<Ssize>(AgreeForward(x + ell + 1, y + ell + 1, static_cast<std::size_t>(m - ell - 1)));
    if (i < m) {
      j = next(j + static_cast<std::size_t>(i - ell));
      continue;
    }
    if (left_agrees(y, 0)) return y;
    j = next(j + static_cast<std::size_t>(period));
  }
  return nullptr;
}

template <class Next>
const unsigned char* TwoWayFrom(const unsigned char* data, std::size_t from, std::size_t end, std::string_view key,
                                Next next) {
  return TwoWayFrom(data, from, end, key, next, Factorize(key));
}

// Out of line and cold: only hostile data comes here, and the filter loops stay small.
[[gnu::noinline, gnu::cold]] const unsigned char* SearchScalarFrom(const unsigned char* data, std::size_t size,
                                                                   std::string_view key, std::size_t from) {
  const std::size_t end = size - key.size() + 1;
  return TwoWayFrom(data, from, end, key,
                    [&](std::size_t i) { return NextCandidateScalar(data, std::min(i, end), end, key); });
}

// The filter one candidate after another, each from `next(i)` (the first
// candidate at or after i), then `two_way(from)` once comparing dominates.
template <class Budget, class Next, class TwoWay>
const unsigned char* SearchEach(const unsigned char* data, std::size_t end, std::string_view key, Budget budget,
                                Next next, TwoWay two_way) {
  std::size_t spent = 0;
  for (std::size_t i = next(0); i < end; i = next(i + 1)) {
    if (InnerMatches(data + i, key, spent)) return data + i;
    if (OverBudget(spent, i, budget)) return two_way(i + 1);
  }
  return nullptr;
}

template <class Budget>
const unsigned char* SearchScalar(const unsigned char* data, std::size_t size, std::string_view key, Budget budget) {
  const std::size_t end = size - key.size() + 1;
  return SearchEach(
      data, end, key, budget, [&](std::size_t i) { return NextCandidateScalar(data, i, end, key); },
      [&](std::size_t from) { return SearchScalarFrom(data, size, key, from); });
}

#if PALLUN_X86_VECTORS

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

// Each set bit of `mask` is a candidate at data + base + bit: the first that
// matches, or nullptr. What the failed comparisons cost is added to `spent`;
// the caller looks at it once per block.
inline const unsigned char* Confirm(const unsigned char* data, std::size_t base, unsigned mask, std::string_view key,
                                    std::size_t& spent) {
  while (mask != 0) {
    const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(mask));
    if (InnerMatches(data + at, key, spent)) return data + at;
    mask &= mask - 1;
  }
  return nullptr;
}

// The first candidate in [i, end), or `end`, 16 places at a time.
__attribute__((target("sse2"))) std::size_t NextCandidateSse2(const unsigned char* data, std::size_t i, std::size_t end,
                                                              std::string_view key) {
  if (end < 16) return NextCandidateScalar(data, i, end, key);
  const std::size_t k = key.size();
  const __m128i first = _mm_set1_epi8(key.front());
  const __m128i last = _mm_set1_epi8(key.back());
  for (; i + 16 <= end; i += 16) {
    if (const unsigned mask = Candidates16(data + i, k, first, last))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i >= end) return end;
  const std::size_t tail = end - 16;
  const unsigned mask = Candidates16(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return mask ? tail + static_cast<std::size_t>(__builtin_ctz(mask)) : end;
}

__attribute__((target("avx2"))) std::size_t NextCandidateAvx2(const unsigned char* data, std::size_t i, std::size_t end,
                                                              std::string_view key) {
  if (end < 32) return NextCandidateSse2(data, i, end, key);
  const std::size_t k = key.size();
  const __m256i first = _mm256_set1_epi8(key.front());
  const __m256i last = _mm256_set1_epi8(key.back());
  for (; i + 32 <= end; i += 32) {
    if (const unsigned mask = Candidates32(data + i, k, first, last))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i >= end) return end;
  const std::size_t tail = end - 32;
  const unsigned mask = Candidates32(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return mask ? tail + static_cast<std::size_t>(__builtin_ctz(mask)) : end;
}

[[gnu::noinline, gnu::cold]] const unsigned char* SearchSse2From(const unsigned char* data, std::size_t size,
                                                                 std::string_view key, std::size_t from) {
  const std::size_t end = size - key.size() + 1;
  return TwoWayFrom(data, from, end, key,
                    [&](std::size_t i) { return NextCandidateSse2(data, std::min(i, end), end, key); });
}

[[gnu::noinline, gnu::cold]] const unsigned char* SearchAvx2From(const unsigned char* data, std::size_t size,
                                                                 std::string_view key, std::size_t from) {
  const std::size_t end = size - key.size() + 1;
  return TwoWayFrom(data, from, end, key,
                    [&](std::size_t i) { return NextCandidateAvx2(data, std::min(i, end), end, key); });
}

// The budget is looked at after each block whose candidates all failed; past
// it the search goes on with Two-Way from the next block.
// Long keys, out of line so that the block loops below keep their registers.
template <class Budget>
[[gnu::noinline]] const unsigned char* SearchSse2Long(const unsigned char* data, std::size_t size, std::string_view key,
                                                      Budget budget) {
  const std::size_t end = size - key.size() + 1;
  return SearchEach(
      data, end, key, budget, [&](std::size_t at) { return NextCandidateSse2(data, at, end, key); },
      [&](std::size_t from) { return SearchSse2From(data, size, key, from); });
}

template <class Budget>
[[gnu::noinline]] const unsigned char* SearchAvx2Long(const unsigned char* data, std::size_t size, std::string_view key,
                                                      Budget budget) {
  const std::size_t end = size - key.size() + 1;
  return SearchEach(
      data, end, key, budget, [&](std::size_t at) { return NextCandidateAvx2(data, at, end, key); },
      [&](std::size_t from) { return SearchAvx2From(data, size, key, from); });
}

template <class Budget>
__attribute__((target("sse2"))) const unsigned char* SearchSse2(const unsigned char* data, std::size_t size,
                                                                std::string_view key, Budget budget) {
  const std::size_t k = key.size();
  const std::size_t end = size - k + 1;
  if (k > kShortKey && end >= 16) return SearchSse2Long(data, size, key, budget);
  if (end < 16) return SearchScalar<Budget>(data, size, key, budget);
  const __m128i first = _mm_set1_epi8(key.front());
  const __m128i last = _mm_set1_epi8(key.back());
  std::size_t spent = 0;
  std::size_t i = 0;
  for (; i + 16 <= end; i += 16) {
    if (unsigned mask = Candidates16(data + i, k, first, last)) {
      if (const unsigned char* hit = Confirm(data, i, mask, key, spent)) return hit;
      if (OverBudget(spent, i + 15, budget)) return SearchSse2From(data, size, key, i + 16);
    }
  }
  if (i == end) return nullptr;
  // The last 16 places, without those already tested.
  const std::size_t tail = end - 16;
  const unsigned mask = Candidates16(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return Confirm(data, tail, mask, key, spent);
}

template <class Budget>
__attribute__((target("avx2"))) const unsigned char* SearchAvx2(const unsigned char* data, std::size_t size,
                                                                std::string_view key, Budget budget) {
  const std::size_t k = key.size();
  const std::size_t end = size - k + 1;
  if (k > kShortKey && end >= 32) return SearchAvx2Long(data, size, key, budget);
  if (end < 32) return SearchSse2<Budget>(data, size, key, budget);
  const __m256i first = _mm256_set1_epi8(key.front());
  const __m256i last = _mm256_set1_epi8(key.back());
  std::size_t spent = 0;
  std::size_t i = 0;
  // Two vectors a round while nothing matches: long file data goes by at memory speed.
  for (; i + 64 <= end; i += 64) {
    const unsigned low = Candidates32(data + i, k, first, last);
    const unsigned high = Candidates32(data + i + 32, k, first, last);
    if ((low | high) == 0) continue;
    if (const unsigned char* hit = Confirm(data, i, low, key, spent)) return hit;
    if (const unsigned char* hit = Confirm(data, i + 32, high, key, spent)) return hit;
    if (OverBudget(spent, i + 63, budget)) return SearchAvx2From(data, size, key, i + 64);
  }
  for (; i + 32 <= end; i += 32) {
    if (unsigned mask = Candidates32(data + i, k, first, last)) {
      if (const unsigned char* hit = Confirm(data, i, mask, key, spent)) return hit;
      if (OverBudget(spent, i + 31, budget)) return SearchAvx2From(data, size, key, i + 32);
    }
  }
  if (i == end) return nullptr;
  const std::size_t tail = end - 32;
  const unsigned mask = Candidates32(data + tail, k, first, last) & ~((1u << (i - tail)) - 1u);
  return Confirm(data, tail, mask, key, spent);
}

bool Supports(SearchPath path) {
  __builtin_cpu_init();
  switch (path) {
    case SearchPath::kScalar:
      return true;
    case SearchPath::kSse2:
      return __builtin_cpu_supports("sse2");
    case SearchPath::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

#else

bool Supports(SearchPath path) { return path == SearchPath::kScalar; }

#endif

template <class Budget>
using SearchFn = const unsigned char* (*)(const unsigned char*, std::size_t, std::string_view, Budget);

template <class Budget>
SearchFn<Budget> SearchOf(SearchPath path) {
#if PALLUN_X86_VECTORS
  if (path == SearchPath::kAvx2) return SearchAvx2<Budget>;
  if (path == SearchPath::kSse2) return SearchSse2<Budget>;
#endif
  (void)path;
  return SearchScalar<Budget>;
}

// Out of line, so that SearchKey itself stays a guard test and a jump.
[[gnu::noinline]] SearchFn<FixedBudget> ChooseSearch() {
  for (SearchPath path : {SearchPath::kAvx2, SearchPath::kSse2}) {
    if (Supports(path)) return SearchOf<FixedBudget>(path);
  }
  return SearchScalar<FixedBudget>;
}

SearchPath BestPath() {
  for (SearchPath path : {SearchPath::kAvx2, SearchPath::kSse2}) {
    if (Supports(path)) return path;
  }
  return SearchPath::kScalar;
}

// A long key's search with what KeySearch keeps: the filter until it gives
// way (then `two_way` is set), Two-Way from the start once it has.
template <class NextCandidate>
const unsigned char* SearchKept(const unsigned char* data, std::size_t size, std::string_view key, bool& two_way,
                                const KeySearch::Factors& factors, NextCandidate candidate) {
  const std::size_t end = size - key.size() + 1;
  auto next = [&](std::size_t i) { return candidate(data, std::min(i, end), end, key); };
  if (two_way) return TwoWayFrom(data, 0, end, key, next, factors);
  return SearchEach(data, end, key, FixedBudget{}, next, [&](std::size_t from) {
    two_way = true;
    return TwoWayFrom(data, from, end, key, next, factors);
  });
}

}  // namespace

const unsigned char* KeySearch::Find(const unsigned char* data, std::size_t size) {
  if (key_.size() <= kShortKey || key_.size() > size) return SearchBytes(data, size, key_);
  if (!factored_) {
    factors_ = Factorize(key_);
    factored_ = true;
  }
  static const SearchPath path = BestPath();
  switch (path) {
#if PALLUN_X86_VECTORS
    case SearchPath::kAvx2:
      return SearchKept(data, size, key_, two_way_, factors_, NextCandidateAvx2);
    case SearchPath::kSse2:
      return SearchKept(data, size, key_, two_way_, factors_, NextCandidateSse2);
#endif
    default:
      return SearchKept(data, size, key_, two_way_, factors_, NextCandidateScalar);
  }
}

const unsigned char* SearchKey(const unsigned char* data, std::size_t size, std::string_view key) {
  static const SearchFn<FixedBudget> search = ChooseSearch();
  return search(data, size, key, FixedBudget{});
}

namespace search_paths {

bool Available(SearchPath path) { return Supports(path); }

const unsigned char* Search(SearchPath path, const unsigned char* data, std::size_t size, std::string_view key,
                            const SearchBudget* budget) {
  if (!Supports(path)) return nullptr;
  if (!budget) return SearchOf<FixedBudget>(path)(data, size, key, FixedBudget{});
  return SearchOf<SearchBudget>(path)(data, size, key, *budget);
}

const unsigned char* TwoWay(const unsigned char* data, std::size_t size, std::string_view key) {
  const std::size_t end = size - key.size() + 1;
  // Every place is a candidate: Two-Way's own shifts alone.
  return TwoWayFrom(data, 0, end, key, [](std::size_t i) { return i; });
}

}  // namespace search_paths

}  // namespace pallun
