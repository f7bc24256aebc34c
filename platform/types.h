// Core value types shared by the component and every platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pallun {

// Text as an automation string holds it: UTF-16 code units, NUL included.
using Text = std::u16string;
using TextView = std::u16string_view;

// A run of bytes that shares ownership of the storage it points into.
// The request body is held once; every file value is a Bytes view into it.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<const void> owner, const unsigned char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Copies the bytes into storage of their own (for small values and tests).
  static Bytes Copy(std::span<const unsigned char> bytes);
  static Bytes Copy(std::string_view bytes);

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const unsigned char> span() const { return {data_, size_}; }
  // A view of [offset, offset + length) sharing this run's owner; clipped to the run.
  Bytes Sub(std::size_t offset, std::size_t length) const;

 private:
  std::shared_ptr<const void> owner_;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The small automation variant the interface needs.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Empty, Null, bool, std::int32_t, double, Text, Bytes>;

// Failure codes of the automation runtime: 0x800A0000 + the error number.
namespace hr {
constexpr std::uint32_t Base = 0x800A0000u;
constexpr std::uint32_t InvalidCall = Base + 5;
constexpr std::uint32_t Overflow = Base + 6;
constexpr std::uint32_t OutOfMemory = Base + 7;
constexpr std::uint32_t SubscriptOutOfRange = Base + 9;
constexpr std::uint32_t TypeMismatch = Base + 13;
constexpr std::uint32_t BadFileName = Base + 52;
constexpr std::uint32_t FileNotFound = Base + 53;
constexpr std::uint32_t DeviceIO = Base + 57;
constexpr std::uint32_t FileAlreadyExists = Base + 58;
constexpr std::uint32_t DiskFull = Base + 61;
constexpr std::uint32_t PermissionDenied = Base + 70;
constexpr std::uint32_t PathFileAccess = Base + 75;
constexpr std::uint32_t PathNotFound = Base + 76;
constexpr std::uint32_t ObjectNotSet = Base + 91;
}  // namespace hr

// A failed call: an HRESULT and its description text in the system language.
class Failure : public std::exception {
 public:
  Failure(std::uint32_t code, Text description) : code_(code), description_(std::move(description)) {}
  std::uint32_t code() const { return code_; }
  const Text& description() const { return description_; }
  const char* what() const noexcept override { return "pallun::Failure"; }

 private:
  std::uint32_t code_;
  Text description_;
};

}  // namespace pallun
