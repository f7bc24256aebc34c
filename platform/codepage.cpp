#include "platform/codepage.h"

namespace pallun {

AnsiCodePage::AnsiCodePage(int number, const Converter& convert) : number_(number), pair_(128 * 256, kSubstitute) {
  for (int b = 0; b < 256; ++b) {
    unsigned char byte = static_cast<unsigned char>(b);
    single_[b] = convert(&byte, 1).value_or(kSubstitute);
    if (b < 0x80 && single_[b] != static_cast<char16_t>(b)) ascii_identity_ = false;
  }
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      if (auto c = convert(bytes, 2)) pair_[((lead - 0x80) << 8) | trail] = *c;
    }
  }
  // Reverse map: the lowest code wins; single bytes before pairs.
  for (int lead = 0xFF; lead >= 0x80; --lead) {
    for (int trail = 0xFF; trail >= 0; --trail) {
      char16_t c = pair_[((lead - 0x80) << 8) | trail];
      if (c != kSubstitute) reverse_[c] = static_cast<std::uint16_t>((lead << 8) | trail);
    }
  }
  for (int b = 255; b >= 0; --b) {
    if (single_[b] != kSubstitute) reverse_[single_[b]] = static_cast<std::uint16_t>(b);
  }
}

std::uint16_t AnsiCodePage::CodeOf(char16_t c) const {
  if (c < 0x80 && single_[c] == c) return c;
  auto it = reverse_.find(c);
  return it == reverse_.end() ? kDefaultCode : it->second;
}

}  // namespace pallun
