// A hash index over the rows of a table whose keys live in the rows
// themselves (field names in the field table's arena): a slot is the key's
// hash and the row, 8 bytes, and no key is copied. Open addressing with linear
// probing, at most two thirds full. The caller hashes with a keyed hash
// (KeyedHashBytes), so no set of names chosen from outside collides on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pallun {

class RowIndex {
 public:
  static constexpr std::int32_t kNone = -1;

  bool empty() const { return used_ == 0; }
  // Room for `keys` keys without growing.
  void Reserve(std::size_t keys) {
    std::size_t capacity = 16;
    while (capacity * 2 < keys * 3) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
  }

  // The row stored for the key of `hash` that `same(row)` accepts, or kNone.
  template <class Same>
  std::int32_t Find(std::uint32_t hash, Same&& same) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.row == kNone) return kNone;
      if (slot.hash == hash && same(slot.row)) return slot.row;
    }
  }
  // Stores `row` for its key unless the key is there already; returns the
  // row stored before, or kNone when `row` was stored.
  template <class Same>
  std::int32_t Emplace(std::uint32_t hash, std::int32_t row, Same&& same) {
    return Put(hash, row, same, false);
  }
  // Stores `row` for its key in place of any row stored before, which it returns (kNone if none).
  template <class Same>
  std::int32_t Exchange(std::uint32_t hash, std::int32_t row, Same&& same) {
    return Put(hash, row, same, true);
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t row = kNone;
  };

  template <class Same>
  std::int32_t Put(std::uint32_t hash, std::int32_t row, Same& same, bool replace) {
    if ((used_ + 1) * 3 > slots_.size() * 2) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.row == kNone) {
        slot = {hash, row};
        ++used_;
        return kNone;
      }
      if (slot.hash == hash && same(slot.row)) {
        const std::int32_t before = slot.row;
        if (replace) slot.row = row;
        return before;
      }
    }
  }

  void Rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.row == kNone) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].row != kNone) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace pallun
