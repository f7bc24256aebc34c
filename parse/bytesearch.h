// Byte searches on the request body.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace pallun {

// True when no byte of the run is 0x80 or more.
inline bool IsAscii(std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= *p;
  return (high & 0x8080808080808080ull) == 0;
}

// The first occurrence of `key` (at least 2 bytes, at most `size`) in
// [data, data + size), or nullptr. Candidates are the positions whose first
// and last byte match the key's, 16 or 32 positions tested at once; only those
// are compared whole, until comparing costs more than a few times the bytes
// passed, when the search goes on with Two-Way. Linear in `size` plus the
// key's length on any body, including data made of near-copies of the key.
const unsigned char* SearchKey(const unsigned char* data, std::size_t size, std::string_view key);

// One key searched for again and again, in the pieces of a body as they
// come: the same first occurrence as SearchBytes, but a long key (a boundary
// line far longer than any client writes) keeps what its searches learnt.
// Once the candidate filter has given way to Two-Way for it, the searches
// after start on Two-Way, and its factorization is made once, not at every
// search: the pieces cost what the whole would.
class KeySearch {
 public:
  KeySearch() = default;
  explicit KeySearch(std::string_view key) : key_(key) {}
  // A new key; what was learnt of the last one goes.
  void Reset(std::string_view key) { *this = KeySearch(key); }
  std::string_view key() const { return key_; }
  // The first occurrence of the key in [data, data + size), or nullptr.
  const unsigned char* Find(const unsigned char* data, std::size_t size);

  // The key cut at its critical position (Two-Way's set-up).
  struct Factors {
    std::ptrdiff_t ell = 0;
    std::ptrdiff_t period = 0;
    bool periodic = false;
  };

 private:
  std::string_view key_;
  bool two_way_ = false;  // the filter gave way for this key
  bool factored_ = false;
  Factors factors_;
};

// The ways SearchKey can find candidates; it uses the fastest the processor has.
enum class SearchPath { kScalar, kSse2, kAvx2 };

// When the filter gives way to Two-Way: once its comparisons have cost more
// than `per_byte` bytes for each byte passed, plus `allowance`.
struct SearchBudget {
  std::size_t per_byte;
  std::size_t allowance;
};

// For tests: each path on its own, whatever the processor's best is.
namespace search_paths {
// True when the path is built in and the processor runs it.
bool Available(SearchPath path);
// SearchKey by that path (nullptr when it is not available); same contract.
// A budget given replaces SearchKey's own ({0, 0}: Two-Way after the first
// candidate that fails).
const unsigned char* Search(SearchPath path, const unsigned char* data, std::size_t size, std::string_view key,
                            const SearchBudget* budget = nullptr);
// Two-Way alone, from the first position, with no candidate filter; the key
// is at least 1 byte and at most `size`.
const unsigned char* TwoWay(const unsigned char* data, std::size_t size, std::string_view key);
}  // namespace search_paths

// The first occurrence of `key` in [data, data + size), or nullptr; an empty key is found at `data`.
inline const unsigned char* SearchBytes(const unsigned char* data, std::size_t size, std::string_view key) {
  if (key.empty()) return data;
  if (key.size() > size) return nullptr;
  if (key.size() == 1) return static_cast<const unsigned char*>(std::memchr(data, key[0], size));
  return SearchKey(data, size, key);
}

}  // namespace pallun
