/*
 * Builds byte runs that own their storage and cuts views that share it, so even a short view keeps
 * the whole allocation alive.
 */
#include "platform/types.h"

#include <algorithm>
#include <cstring>

namespace pallun {

Bytes Bytes::Copy(std::span<const unsigned char> bytes) {
  // Empty input still gets one byte of storage.
  auto storage = std::shared_ptr<unsigned char[]>(new unsigned char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  const unsigned char* data = storage.get();
  return Bytes(std::shared_ptr<const void>(storage, data), data, bytes.size());
}

Bytes Bytes::Copy(std::string_view bytes) {
  return Copy(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Bytes Bytes::Sub(std::size_t offset, std::size_t length) const {
  // Clamping first keeps size_ - offset from wrapping below zero.
  if (offset > size_) offset = size_;
  length = std::min(length, size_ - offset);
  return Bytes(owner_, data_ + offset, length);
}

}  // namespace pallun
