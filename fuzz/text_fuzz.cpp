// BytesToText and TextToBytes for the code pages 936, 932, 1252 and 65001:
//  - neither crashes on any bytes or on any UTF-16 text (the input read as
//    code units, lone surrogates and NUL included);
//  - printable ASCII with CR, LF and TAB comes back unchanged, one character
//    per byte (the converter of 932 moves the controls 0x1A, 0x1C and 0x7F);
//  - BytesToText gives at most one character per byte, TextToBytes one or
//    two bytes per character (up to three under UTF-8).
// (A round trip of bytes of 0x80 and above is not the identity by design:
// such bytes are read in pairs and a character of a one-byte code converts
// back to the low byte of its code unit, so no such property is checked.)
// Under UTF-8 the decoder is checked against ICU's, which also gives one
// U+FFFD per maximal subpart, and text comes back from its UTF-8 bytes with
// each lone surrogate as U+FFFD.
#include <unicode/ucnv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "component/upload.h"
#include "platform/posix/posix_platform.h"

using namespace pallun;

namespace {

struct CodePage {
  std::unique_ptr<posix::PosixPlatform> platform;
  std::unique_ptr<upload> object;
};

constexpr int kCodePages[] = {936, 932, 1252, 65001};
CodePage g_pages[std::size(kCodePages)];
UConverter* g_icu_utf8 = nullptr;

void Fault(const char* what, int codepage) {
  std::fprintf(stderr, "code page %d: %s\n", codepage, what);
  std::abort();
}

// ICU's reading of the bytes as UTF-8, substituting U+FFFD.
Text IcuUtf8(std::span<const unsigned char> bytes) {
  Text out(bytes.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      ucnv_toUChars(g_icu_utf8, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) Fault("ICU cannot convert", 65001);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void CheckUtf8(const upload& object, std::span<const unsigned char> bytes, const Text& text, const Text& units) {
  if (text != IcuUtf8(bytes)) Fault("BytesToText differs from ICU's UTF-8 decoder", 65001);
  const std::string back = object.TextToBytes(text);
  if (object.BytesToText(std::span(reinterpret_cast<const unsigned char*>(back.data()), back.size())) != text)
    Fault("text does not come back from its UTF-8 bytes", 65001);
  Text replaced = units;
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    const bool high = replaced[i] >= 0xD800 && replaced[i] <= 0xDBFF;
    const bool low = replaced[i] >= 0xDC00 && replaced[i] <= 0xDFFF;
    if (high && i + 1 < replaced.size() && replaced[i + 1] >= 0xDC00 && replaced[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      replaced[i] = u'\uFFFD';
    }
  }
  const std::string encoded = object.TextToBytes(units);
  if (object.BytesToText(std::span(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size())) != replaced)
    Fault("UTF-16 does not come back from its UTF-8 bytes (lone surrogates as U+FFFD)", 65001);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::size_t i = 0; i < std::size(kCodePages); ++i) {
    posix::Settings settings;
    settings.codepage = kCodePages[i];
    g_pages[i].platform = std::make_unique<posix::PosixPlatform>(settings);
    g_pages[i].object = std::make_unique<upload>(*g_pages[i].platform);
  }
  UErrorCode status = U_ZERO_ERROR;
  g_icu_utf8 = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status)) Fault("no ICU converter for UTF-8", 65001);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  bool ascii = true;
  for (std::size_t i = 0; i < size; ++i)
    ascii = ascii && ((data[i] >= 0x20 && data[i] < 0x7F) || data[i] == '\r' || data[i] == '\n' || data[i] == '\t');
  Text units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);

  for (const CodePage& page : g_pages) {
    const int cp = page.platform->settings().codepage;
    const std::size_t most_bytes = cp == 65001 ? 3 : 2;  // bytes per UTF-16 code unit
    const upload& object = *page.object;
    const Text text = object.BytesToText(bytes);
    const std::string back = object.TextToBytes(text);
    if (ascii) {
      if (text.size() != size) Fault("ASCII bytes do not give one character each", cp);
      for (std::size_t i = 0; i < size; ++i)
        if (text[i] != data[i]) Fault("ASCII bytes change in BytesToText", cp);
      if (back.size() != size || back.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
        Fault("ASCII bytes change in the round trip", cp);
    }
    if (text.size() > size) Fault("BytesToText gives more characters than bytes", cp);
    if (back.size() < text.size() || back.size() > most_bytes * text.size())
      Fault("TextToBytes length out of range", cp);
    const std::string from_units = object.TextToBytes(units);
    if (from_units.size() < units.size() || from_units.size() > most_bytes * units.size())
      Fault("TextToBytes length out of range", cp);
    if (cp == 65001) CheckUtf8(object, bytes, text, units);
  }
  return 0;
}
