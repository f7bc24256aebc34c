// Conversion between byte strings of the system ANSI code page and text.
#include <cstring>

#include "component/upload.h"
#include "parse/bytesearch.h"

namespace pallun {

// Every byte of 0x80 or more starts a pair with the byte after it, whatever
// the code page's own lead-byte table says. A lead byte that ends the input has
// no trail byte and decodes to one substitute character, as does a pair the
// code page does not map (AnsiCodePage::kSubstitute).
//
// UTF-8 (code page 65001) is the exception: its characters take up to four
// bytes, so pairs would turn every character beyond U+07FF into substitutes.
// Under it the bytes decode as UTF-8 sequences, an ill-formed one giving one
// U+FFFD per maximal subpart.
Text upload::BytesToText(std::span<const unsigned char> bytes) const {
  Text out;
  AppendBytesAsText(out, bytes);
  return out;
}

void upload::AppendBytesAsText(Text& out, std::span<const unsigned char> bytes) const {
  const AnsiCodePage& page = platform_.CodePage();
  const std::size_t n = bytes.size();
  // Plain ASCII (names and most values) is its bytes widened, made at its exact size.
  if (page.AsciiIsIdentity() && IsAscii(bytes)) {
    // Widened in place: appending the byte range would build a temporary
    // string of its own first.
    std::size_t j = out.size();
    out.resize(j + n);
    for (const unsigned char b : bytes) out[j++] = b;
    return;
  }
  if (page.IsUtf8()) {
    out += DecodeUtf8(bytes);
    return;
  }
  std::size_t j = out.size();
  out.resize(j + n);  // at most one character a byte
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      out[j++] = page.Single(b);
      i += 1;
    } else if (i + 1 < n) {
      out[j++] = page.Pair(b, bytes[i + 1]);
      i += 2;
    } else {
      out[j++] = AnsiCodePage::kSubstitute;
      i += 1;
    }
  }
  out.resize(j);
}

// Under UTF-8 the text is encoded as UTF-8, a lone surrogate as the bytes of
// U+FFFD.
std::string upload::TextToBytes(TextView text) const {
  const AnsiCodePage& page = platform_.CodePage();
  if (page.IsUtf8()) return EncodeUtf8(text);
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    const std::uint16_t code = page.CodeOf(c);
    if (code <= 0xFF) {
      out.push_back(static_cast<char>(c & 0xFF));
    } else {
      out.push_back(static_cast<char>(code >> 8));
      out.push_back(static_cast<char>(code & 0xFF));
    }
  }
  return out;
}

}  // namespace pallun
