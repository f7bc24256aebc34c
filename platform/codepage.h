// The system ANSI code page as lookup tables, built once per code page so that
// decoding costs one table read per byte or byte pair.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pallun {

class AnsiCodePage {
 public:
  // What an unmapped double-byte code, or a lead byte without a trail byte,
  // decodes to. Both shells build their tables with this same choice.
  static constexpr char16_t kSubstitute = u'\uFFFD';
  // The ANSI code given for a character the code page cannot represent.
  static constexpr std::uint16_t kDefaultCode = 0x3F;  // '?'

  // Converts `length` (1 or 2) bytes of the code page to exactly one UTF-16
  // code unit, or nothing when the bytes do not map to one character.
  using Converter = std::function<std::optional<char16_t>(const unsigned char* bytes, int length)>;

  AnsiCodePage(int number, const Converter& convert);

  int number() const { return number_; }
  // The character of a single byte.
  char16_t Single(unsigned char b) const { return single_[b]; }
  // The character of the double-byte code lead * 256 + trail (lead >= 0x80).
  char16_t Pair(unsigned char lead, unsigned char trail) const {
    return pair_[(static_cast<unsigned>(lead - 0x80) << 8) | trail];
  }
  // The ANSI code of a character: the byte of a single-byte character, or
  // lead * 256 + trail; kDefaultCode when unmapped.
  std::uint16_t CodeOf(char16_t c) const;
  // True when every byte below 0x80 is the character of the same code, as in
  // every Windows ANSI code page: a run of such bytes then decodes to its
  // bytes widened, with no table read.
  bool AsciiIsIdentity() const { return ascii_identity_; }

 private:
  int number_;
  bool ascii_identity_ = true;
  std::array<char16_t, 256> single_{};
  std::vector<char16_t> pair_;  // 128 leads x 256 trails
  std::unordered_map<char16_t, std::uint16_t> reverse_;
};

}  // namespace pallun
