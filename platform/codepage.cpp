/*
 * Converts between UTF-8 and UTF-16 and builds the lookup tables for code pages of one- and
 * two-byte codes. DecodeUtf8 checks a sequence against its permitted ranges before AppendUtf16
 * splits the code point into units; EncodeUtf8 goes the other way, joining surrogate pairs before
 * AppendUtf8 writes the bytes. The AnsiCodePage constructor asks a converter for single bytes and
 * pairs, then inverts the answers into the map that CodeOf searches. Utf8 runs the same
 * constructor with DecodeUtf8 behind the converter. U+FFFD marks failure in both directions and
 * gets no reverse entry.
 */
#include "platform/codepage.h"

namespace pallun {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf16(Text& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    // The 20 bits left are split ten and ten: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (code_point & 0x3FF)));
  }
}

}  // namespace

Text DecodeUtf8(std::span<const unsigned char> bytes) {
  Text out;
  // Enough for any input, since no byte yields more than one unit: four-byte sequences give two.
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // The sequence's length, the bits the lead byte carries, and the range of
    // the second byte (narrower after E0, ED, F0 and F4; the later bytes are
    // always 80 to BF).
    int length = 0;
    char32_t code_point = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code_point = lead & 0x0F;
      if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
      if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code_point = lead & 0x07;
      if (lead == 0xF0) second_low = 0x90;   // no overlong forms
      if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    } else {
      // 80 to BF alone, C0, C1, F5 to FF: no sequence starts here.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Starting past the lead means that even a failed sequence consumes one byte, so the outer
    // loop always advances.
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 1; k < length; ++k, ++j) {
      const unsigned char low = k == 1 ? second_low : 0x80, high = k == 1 ? second_high : 0xBF;
      // The byte that fails is not consumed: E2 82 41 stops with j at 41, giving one U+FFFD and
      // then 'A'.
      if (j >= n || bytes[j] < low || bytes[j] > high) {
        complete = false;
        break;
      }
      code_point = (code_point << 6) | (bytes[j] & 0x3F);
    }
    // An incomplete sequence is one subpart: the byte that broke it starts
    // the next one.
    if (complete) {
      AppendUtf16(out, code_point);
    } else {
      out.push_back(kReplacement);
    }
    i = j;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string EncodeUtf8(TextView text) {
  std::string out;
  // ASCII, the common case of file names, is copied unit for unit.
  std::size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  out.resize(ascii);
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
  if (ascii == text.size()) return out;
  // Three bytes for each remaining unit is the most needed, as a surrogate pair takes four for its
  // two units.
  out.reserve(text.size() + (text.size() - ascii) * 2);
  for (std::size_t i = ascii; i < text.size(); ++i) {
    const char16_t c = text[i];
    // The bounds test must come before text[i + 1] is read; a high surrogate at the end falls
    // through to the replacement.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

AnsiCodePage::AnsiCodePage(int number, const Converter& convert) : number_(number), pair_(128 * 256, kSubstitute) {
  for (int b = 0; b < 256; ++b) {
    unsigned char byte = static_cast<unsigned char>(b);
    single_[b] = convert(&byte, 1).value_or(kSubstitute);
    if (b < 0x80 && single_[b] != static_cast<char16_t>(b)) ascii_identity_ = false;
  }
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      // Pairs without a character keep the kSubstitute the vector was filled with. Lead 0x81 with
      // trail 0x40 lands at index 0x140.
      if (auto c = convert(bytes, 2)) pair_[((lead - 0x80) << 8) | trail] = *c;
    }
  }
  // Reverse map: the lowest code wins; single bytes before pairs.
  for (int lead = 0xFF; lead >= 0x80; --lead) {
    for (int trail = 0xFF; trail >= 0; --trail) {
      char16_t c = pair_[((lead - 0x80) << 8) | trail];
      // Later assignments overwrite earlier ones, so counting down leaves the lowest code in
      // place.
      if (c != kSubstitute) reverse_[c] = static_cast<std::uint16_t>((lead << 8) | trail);
    }
  }
  // Must run after the pairs, so that a character having both forms ends up with its single byte.
  for (int b = 255; b >= 0; --b) {
    if (single_[b] != kSubstitute) reverse_[single_[b]] = static_cast<std::uint16_t>(b);
  }
}

AnsiCodePage AnsiCodePage::Utf8() {
  return AnsiCodePage(kUtf8, [](const unsigned char* bytes, int length) -> std::optional<char16_t> {
    const Text text = DecodeUtf8(std::span(bytes, static_cast<std::size_t>(length)));
    // Two ASCII-range or mismatched bytes give two units and are refused by size; a cut-off
    // sequence such as E2 82 gives a single U+FFFD, which only the second test catches.
    if (text.size() != 1 || text[0] == kReplacement) return std::nullopt;
    return text[0];
  });
}

std::uint16_t AnsiCodePage::CodeOf(char16_t c) const {
  // Skips the hash lookup for ASCII that maps to itself; a remapped byte goes through the reverse
  // map.
  if (c < 0x80 && single_[c] == c) return c;
  auto it = reverse_.find(c);
  return it == reverse_.end() ? kDefaultCode : it->second;
}

}  // namespace pallun
