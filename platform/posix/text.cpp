// Text services of the Linux platform: UTF-8 for the host, lowercase mapping,
// two-decimal number format and the automation coercion to a 32-bit integer.
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "platform/posix/posix_platform.h"

namespace pallun::posix {

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The ICU locale id for a setting given as a BCP 47 tag ("zh-CN") or in ICU
// form ("zh_CN").
std::string IcuLocale(const std::string& name) {
  if (name.find('-') != std::string::npos) {
    char buffer[ULOC_FULLNAME_CAPACITY];
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_forLanguageTag(name.c_str(), buffer, sizeof buffer, &parsed, &status);
    if (U_SUCCESS(status) && parsed == static_cast<int32_t>(name.size()) && length < ULOC_FULLNAME_CAPACITY) {
      return std::string(buffer, static_cast<std::size_t>(length));
    }
    std::string icu = name;
    for (char& c : icu) {
      if (c == '-') c = '_';
    }
    return icu;
  }
  return name;
}

struct FormatCloser {
  void operator()(UNumberFormat* format) const { unum_close(format); }
};

// Round half to even, as the automation runtime rounds to integers.
double RoundHalfEven(double value) {
  double floor = std::floor(value);
  double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

enum class Parse { Ok, Mismatch, Overflow };

// "&H" hex or "&O" octal digits. Values up to 32 bits are read as the two's
// complement of a 32-bit integer (&HFFFFFFFF is -1), as the runtime reads them.
Parse ParseRadix(TextView digits, int radix, double& out) {
  if (digits.empty()) return Parse::Mismatch;
  std::uint64_t value = 0;
  for (char16_t c : digits) {
    int d = HexDigit(c);
    if (d < 0 || d >= radix) return Parse::Mismatch;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFull) return Parse::Overflow;
  }
  out = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
  return Parse::Ok;
}

// Numeric text: [sign] digits [. digits] [e [sign] digits], or "&H" / "&O"
// forms; blanks around it are ignored.
Parse ParseNumber(TextView text, double& out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text[0] == u'&') {
    if (text[1] == u'H' || text[1] == u'h') return ParseRadix(text.substr(2), 16, out);
    if (text[1] == u'O' || text[1] == u'o') return ParseRadix(text.substr(2), 8, out);
    return Parse::Mismatch;
  }
  std::size_t i = 0;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return Parse::Mismatch;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return Parse::Mismatch;
  }
  if (i != text.size()) return Parse::Mismatch;
  // Only ASCII remains, so the narrowing copy is exact.
  std::string ascii(text.begin(), text.end());
  out = std::strtod(ascii.c_str(), nullptr);
  return Parse::Ok;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) { pallun::AppendUtf8(out, c); }

std::string ToUtf8(TextView text) { return EncodeUtf8(text); }

// Each maximal ill-formed subsequence becomes one U+FFFD: the decoder of code
// page 65001, so the host reads UTF-8 as the component does.
Text FromUtf8(std::string_view text) {
  return DecodeUtf8(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Simple (one-to-one) lowercase mapping per code point; a surrogate pair is
// mapped as one code point, and a lone surrogate stays as it is. The Turkish
// and Azeri dotted/dotless I rule is not applied: the mapping is the same for
// every locale.
Text SimpleLowercase(TextView text) {
  Text out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char16_t c = out[i];
    if (IsHigh(c) && i + 1 < out.size() && IsLow(out[i + 1])) {
      UChar32 cp = 0x10000 + ((static_cast<UChar32>(c) - 0xD800) << 10) + (out[i + 1] - 0xDC00);
      UChar32 lower = u_tolower(cp);
      if (lower >= 0x10000) {
        lower -= 0x10000;
        out[i] = static_cast<char16_t>(0xD800 | (lower >> 10));
        out[i + 1] = static_cast<char16_t>(0xDC00 | (lower & 0x3FF));
      }
      ++i;
    } else if (!IsHigh(c) && !IsLow(c)) {
      UChar32 lower = u_tolower(c);
      if (lower < 0x10000) out[i] = static_cast<char16_t>(lower);
    }
  }
  return out;
}

Text PosixPlatform::Lowercase(TextView text) const { return SimpleLowercase(text); }

Text PosixPlatform::FormatNumber2(double value) const {
  // A value that shows as zero is shown without a minus sign.
  if (std::fabs(value) < 0.005) value = 0.0;
  std::string locale = IcuLocale(settings_.locale);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, FormatCloser> format(
      unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    format.reset(unum_open(UNUM_DECIMAL, nullptr, 0, "", nullptr, &status));
    if (U_FAILURE(status)) throw Fail(hr::OutOfMemory);
  }
  unum_setAttribute(format.get(), UNUM_MIN_FRACTION_DIGITS, 2);
  unum_setAttribute(format.get(), UNUM_MAX_FRACTION_DIGITS, 2);
  unum_setAttribute(format.get(), UNUM_ROUNDING_MODE, UNUM_ROUND_HALFUP);
  UChar buffer[64];
  status = U_ZERO_ERROR;
  int32_t length = unum_formatDouble(format.get(), value, buffer, 64, nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    Text big(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = unum_formatDouble(format.get(), value, reinterpret_cast<UChar*>(big.data()), length, nullptr, &status);
    if (U_FAILURE(status)) throw Fail(hr::Overflow);
    big.resize(static_cast<std::size_t>(length));
    return big;
  }
  if (U_FAILURE(status)) throw Fail(hr::Overflow);
  return Text(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length));
}

std::int32_t PosixPlatform::CoerceToInt32(const Value& value) const {
  double number = 0;
  switch (value.index()) {
    case 0:  // Empty
      return 0;
    case 1:  // Null
      throw Fail(hr::TypeMismatch);
    case 2:
      return std::get<bool>(value) ? -1 : 0;
    case 3:
      return std::get<std::int32_t>(value);
    case 4:
      number = std::get<double>(value);
      break;
    case 5:
      switch (ParseNumber(std::get<Text>(value), number)) {
        case Parse::Ok:
          break;
        case Parse::Mismatch:
          throw Fail(hr::TypeMismatch);
        case Parse::Overflow:
          throw Fail(hr::Overflow);
      }
      break;
    default:  // Bytes
      throw Fail(hr::TypeMismatch);
  }
  if (!std::isfinite(number)) throw Fail(hr::Overflow);
  double rounded = RoundHalfEven(number);
  if (rounded < -2147483648.0 || rounded > 2147483647.0) throw Fail(hr::Overflow);
  return static_cast<std::int32_t>(rounded);
}

}  // namespace pallun::posix
