// Byte searches on the request body with 1-based positions, as the parser
// reasons about them: a search gives 0 when the key is absent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace pallun {

// The first occurrence of `key` in [data, data + size), or nullptr.
inline const unsigned char* SearchBytes(const unsigned char* data, std::size_t size, std::string_view key) {
#if defined(__GLIBC__)
  return static_cast<const unsigned char*>(memmem(data, size, key.data(), key.size()));
#else
  const auto* first = reinterpret_cast<const char*>(data);
  const auto* last = first + size;
  const auto* hit = std::search(first, last, std::boyer_moore_horspool_searcher(key.begin(), key.end()));
  return hit == last ? nullptr : reinterpret_cast<const unsigned char*>(hit);
#endif
}

class BodyView {
 public:
  explicit BodyView(std::span<const unsigned char> body) : body_(body) {}

  std::int64_t size() const { return static_cast<std::int64_t>(body_.size()); }

  // The lowest position at or after `from` where `key` begins; 0 when none or
  // when `from` lies past the end. An empty key is found at `from` itself.
  std::int64_t Find(std::string_view key, std::int64_t from) const {
    if (from < 1) from = 1;
    const std::int64_t n = size();
    if (from > n) return 0;
    if (key.empty()) return from;
    const unsigned char* hit = SearchBytes(body_.data() + (from - 1), static_cast<std::size_t>(n - from + 1), key);
    if (!hit) return 0;
    return hit - body_.data() + 1;
  }

  // True when `key` stands at position `at`.
  bool At(std::string_view key, std::int64_t at) const {
    if (at < 1 || at - 1 + static_cast<std::int64_t>(key.size()) > size()) return false;
    return std::memcmp(body_.data() + (at - 1), key.data(), key.size()) == 0;
  }

  // True when `key` begins within [from, from + length) and lies wholly inside
  // the run of `length` bytes at `from` (clipped to the body).
  bool RunContains(std::int64_t from, std::int64_t length, std::string_view key) const {
    std::span<const unsigned char> run = Run(from, length);
    if (run.size() < key.size()) return false;
    return SearchBytes(run.data(), run.size(), key) != nullptr;
  }

  // The `length` bytes at `from`: fewer when the body ends first, none past
  // the end. The caller checks from >= 1 and length >= 0.
  std::span<const unsigned char> Run(std::int64_t from, std::int64_t length) const {
    const std::int64_t n = size();
    if (from > n) return {};
    const std::int64_t available = n - from + 1;
    if (length > available) length = available;
    return body_.subspan(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(length));
  }

 private:
  std::span<const unsigned char> body_;
};

}  // namespace pallun
