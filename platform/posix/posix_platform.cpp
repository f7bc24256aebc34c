#include "platform/posix/posix_platform.h"

#include <unicode/ucnv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pallun::posix {

namespace {

// ICU converter names tried for a code page number, most specific first. The
// explicit names are ICU's tables of the Windows code pages themselves.
std::vector<std::string> ConverterNames(int number) {
  std::vector<std::string> names;
  switch (number) {
    case 936:
      names = {"windows-936-2000", "windows-936"};
      break;
    case 932:
      names = {"ibm-943_P15A-2003", "windows-932"};
      break;
    case 949:
      names = {"windows-949-2000", "windows-949"};
      break;
    case 950:
      names = {"windows-950-2000", "windows-950"};
      break;
    case 1252:
      names = {"ibm-5348_P100-1997", "windows-1252"};
      break;
    default:
      break;
  }
  names.push_back("windows-" + std::to_string(number));
  names.push_back("cp" + std::to_string(number));
  return names;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(int number) {
  if (number > 0) {
    for (const std::string& name : ConverterNames(number)) {
      UErrorCode status = U_ZERO_ERROR;
      ConverterPtr converter(ucnv_open(name.c_str(), &status));
      if (U_SUCCESS(status) && converter) return converter;
    }
  }
  throw std::invalid_argument("unknown code page " + std::to_string(number) +
                              ": no converter for it is available (try 936, 932, 949, 950, 1252 or 65001)");
}

std::shared_ptr<const AnsiCodePage> BuildCodePage(int number) {
  // UTF-8 decodes by sequences with the component's own decoder, as on Windows.
  if (number == AnsiCodePage::kUtf8) return std::make_shared<const AnsiCodePage>(AnsiCodePage::Utf8());
  ConverterPtr converter = OpenConverter(number);
  // Stop on the first unmapped or incomplete sequence instead of substituting,
  // so that only real mappings enter the tables.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status))
    throw std::invalid_argument("code page " + std::to_string(number) + ": converter set-up failed");

  UConverter* cnv = converter.get();
  auto convert = [cnv](const unsigned char* bytes, int length) -> std::optional<char16_t> {
    UChar out[4];
    UErrorCode error = U_ZERO_ERROR;
    // ucnv_toUChars resets the converter and flushes it, so each call stands alone.
    int32_t produced = ucnv_toUChars(cnv, out, 4, reinterpret_cast<const char*>(bytes), length, &error);
    if (U_FAILURE(error) || produced != 1) return std::nullopt;
    // Windows code pages keep the control bytes as they are; some of ICU's
    // IBM tables (943 for 932) swap 0x1A, 0x1C and 0x7F among themselves.
    auto is_control = [](unsigned c) { return c < 0x20 || c == 0x7F; };
    if (length == 1 && is_control(bytes[0]) && is_control(out[0])) return static_cast<char16_t>(bytes[0]);
    return static_cast<char16_t>(out[0]);
  };
  return std::make_shared<const AnsiCodePage>(number, convert);
}

// One table set per code page number for the whole process: building one
// costs tens of thousands of conversions, reading it costs one array access.
std::shared_ptr<const AnsiCodePage> SharedCodePage(int number) {
  static std::mutex mutex;
  static std::map<int, std::shared_ptr<const AnsiCodePage>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(number);
  if (it != cache.end()) return it->second;
  auto page = BuildCodePage(number);
  cache.emplace(number, page);
  return page;
}

}  // namespace

PosixPlatform::PosixPlatform(Settings settings) : settings_(std::move(settings)) {
  // Drive letters are matched in upper case whatever the host passed in.
  std::map<char, std::filesystem::path> drives;
  for (auto& [letter, dir] : settings_.drives) {
    drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = dir;
  }
  settings_.drives = std::move(drives);
  settings_.current_drive = static_cast<char>(std::toupper(static_cast<unsigned char>(settings_.current_drive)));
  // Built here so that an unusable code page is a construction error.
  codepage_ = SharedCodePage(settings_.codepage);
}

PosixPlatform::~PosixPlatform() = default;

const AnsiCodePage& PosixPlatform::CodePage() const { return *codepage_; }

Text PosixPlatform::Describe(std::uint32_t code) const { return DescribeCode(code, settings_.language); }

Text PosixPlatform::ModulePath() const {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Text();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return FromUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace pallun::posix
