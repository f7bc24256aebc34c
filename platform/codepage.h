// The system ANSI code page as lookup tables, built once per code page so that
// decoding costs one table read per byte or byte pair; and UTF-8, code page
// 65001, which decodes by sequences instead of pairs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace pallun {

// UTF-8 to UTF-16 as the WHATWG decoder reads it: each maximal subpart of an
// ill-formed sequence gives one U+FFFD. A byte that cannot start a sequence (80
// to C1, F5 to FF) is one subpart; a lead byte followed by fewer continuation
// bytes than it needs is one subpart with the bytes that fit; a second byte
// outside its lead's range (an overlong form after E0 or F0, a surrogate after
// ED, a code above U+10FFFF after F4) ends the subpart at the lead byte.
Text DecodeUtf8(std::span<const unsigned char> bytes);
// UTF-16 to UTF-8. A lone surrogate gives the bytes of U+FFFD (EF BF BD), as
// the Windows conversion to UTF-8 does.
std::string EncodeUtf8(TextView text);
// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
void AppendUtf8(std::string& out, char32_t code_point);

class AnsiCodePage {
 public:
  // The code page number of UTF-8.
  static constexpr int kUtf8 = 65001;
  // What an unmapped double-byte code, or a lead byte without a trail byte,
  // decodes to. Both shells build their tables with this same choice.
  static constexpr char16_t kSubstitute = u'\uFFFD';
  // The ANSI code given for a character the code page cannot represent.
  static constexpr std::uint16_t kDefaultCode = 0x3F;  // '?'

  // Converts `length` (1 or 2) bytes of the code page to exactly one UTF-16
  // code unit, or nothing when the bytes do not map to one character.
  using Converter = std::function<std::optional<char16_t>(const unsigned char* bytes, int length)>;

  AnsiCodePage(int number, const Converter& convert);
  // Code page 65001. Its tables are built from DecodeUtf8, so they hold ASCII
  // and the two-byte sequences; text in it is decoded with DecodeUtf8 and
  // encoded with EncodeUtf8 (IsUtf8), never pair by pair. Both shells use this
  // one decoder, so they agree on every ill-formed sequence.
  static AnsiCodePage Utf8();

  int number() const { return number_; }
  // True for UTF-8, whose characters take one to four bytes: the tables and
  // CodeOf cover only those of one or two bytes.
  bool IsUtf8() const { return number_ == kUtf8; }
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
