// Keyed hashing for every table keyed by outside input (field names, paths,
// cookie tokens). An unkeyed string hash lets a client choose names that all
// fall into one bucket and turn each lookup into a walk of the whole table;
// with SipHash-1-3 under a key drawn at random once per process, no set of
// names collides on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/types.h"

namespace pallun {

// SipHash-1-3 of the bytes under the process's key.
std::uint64_t KeyedHashBytes(const void *data, std::size_t size);

// A transparent hasher for byte strings and UTF-16 text: a table keyed by
// Text can be probed with a TextView without making a Text.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const {
    return static_cast<std::size_t>(KeyedHashBytes(bytes.data(), bytes.size()));
  }
  std::size_t operator()(TextView text) const {
    return static_cast<std::size_t>(KeyedHashBytes(text.data(), text.size() * sizeof(char16_t)));
  }
  std::size_t operator()(const std::string &bytes) const { return (*this)(std::string_view(bytes)); }
  std::size_t operator()(const Text &text) const { return (*this)(TextView(text)); }
};

template <class Key, class Mapped>
using KeyedMap = std::unordered_map<Key, Mapped, KeyedHash, std::equal_to<>>;
template <class Key>
using KeyedSet = std::unordered_set<Key, KeyedHash, std::equal_to<>>;

}  // namespace pallun
