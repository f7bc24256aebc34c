// BytesToText and TextToBytes for the code pages 936, 932 and 1252:
//  - neither crashes on any bytes or on any UTF-16 text (the input read as
//    code units, lone surrogates and NUL included);
//  - printable ASCII with CR, LF and TAB comes back unchanged, one character
//    per byte (the converter of 932 moves the controls 0x1A, 0x1C and 0x7F);
//  - BytesToText gives at most one character per byte, TextToBytes one or
//    two bytes per character.
// (A round trip of bytes of 0x80 and above is not the identity by design:
// such bytes are read in pairs and a character of a one-byte code converts
// back to the low byte of its code unit, so no such property is checked.)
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

CodePage g_pages[3];

void Fault(const char* what, int codepage) {
  std::fprintf(stderr, "code page %d: %s\n", codepage, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int codepages[3] = {936, 932, 1252};
  for (int i = 0; i < 3; ++i) {
    posix::Settings settings;
    settings.codepage = codepages[i];
    g_pages[i].platform = std::make_unique<posix::PosixPlatform>(settings);
    g_pages[i].object = std::make_unique<upload>(*g_pages[i].platform);
  }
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
    if (back.size() < text.size() || back.size() > 2 * text.size()) Fault("TextToBytes length out of range", cp);
    const std::string from_units = object.TextToBytes(units);
    if (from_units.size() < units.size() || from_units.size() > 2 * units.size())
      Fault("TextToBytes length out of range", cp);
  }
  return 0;
}
