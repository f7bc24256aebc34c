// The Linux platform's text services: code pages, lowercase, number format,
// coercion to a 32-bit integer, failure descriptions, UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/posix/posix_platform.h"

namespace pallun::posix {
namespace {

// Pins down what the Linux platform must return for text work: code page lookups in both
// directions, lowercasing, number formatting, coercion to a 32-bit integer, error descriptions,
// UTF-8 conversion and the program's own path. Make builds a platform from a code page, a locale
// and a language, with Chinese defaults, so a test names just the settings it depends on. Most
// tests then run a table of inputs and expected results through one platform. Platforms are
// separate objects, but those with the same code page number share one set of tables.
PosixPlatform Make(int codepage = 936, std::string locale = "zh-CN", Language language = Language::Chinese) {
  Settings settings;
  settings.codepage = codepage;
  settings.locale = std::move(locale);
  settings.language = language;
  return PosixPlatform(settings);
}

TEST(PosixCodePage, Windows936) {
  PosixPlatform platform = Make(936);
  const AnsiCodePage& page = platform.CodePage();
  EXPECT_EQ(page.number(), 936);
  for (int b = 0; b < 0x80; ++b) EXPECT_EQ(page.Single(static_cast<unsigned char>(b)), char16_t(b)) << b;
  EXPECT_EQ(page.Pair(0xB0, 0xA1), u'\u554A');
  EXPECT_EQ(page.Pair(0xC4, 0x22), AnsiCodePage::kSubstitute);  // a quote is no trail byte
  EXPECT_EQ(page.Pair(0x81, 0x40), u'\u4E02');
  EXPECT_EQ(page.Single(0x80), u'\u20AC');
  EXPECT_EQ(page.Single(0xB0), AnsiCodePage::kSubstitute);  // a lead byte alone
  EXPECT_EQ(page.CodeOf(u'A'), 0x41);
  // A two-byte code is packed with its lead byte high, so the pair 0xB0, 0xA1 read above comes
  // back as 0xB0A1, while a single-byte code such as 0x41 stays below 0x100.
  EXPECT_EQ(page.CodeOf(u'\u554A'), 0xB0A1);
  EXPECT_EQ(page.CodeOf(u'\u00E9'), 0xA8A6);
  EXPECT_EQ(page.CodeOf(u'\u0E01'), AnsiCodePage::kDefaultCode);  // Thai: not in the code page
  // Built once per process: a second platform shares the tables.
  EXPECT_EQ(&Make(936).CodePage(), &page);
}

TEST(PosixCodePage, OtherWindowsCodePages) {
  struct Case {
    int codepage;
    unsigned char lead, trail;
    char16_t expected;
  };
  const Case cases[] = {
      {932, 0x82, 0xA0, u'\u3042'},  // hiragana a
      {932, 0x81, 0x5F, u'\uFF3C'},  // the Windows table's full-width backslash
      {949, 0xB0, 0xA1, u'\uAC00'},  // hangul ga
      {950, 0xA4, 0x40, u'\u4E00'},  // CJK one
      {1252, 0x80, 0x41, AnsiCodePage::kSubstitute},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.codepage).CodePage().Pair(c.lead, c.trail), c.expected) << c.codepage;
  }
  // A lone 0x5C has to stay a backslash, not become the yen sign that some Japanese tables put
  // there; otherwise path separators would be lost.
  EXPECT_EQ(Make(932).CodePage().Single(0x5C), u'\\');
  EXPECT_EQ(Make(932).CodePage().Single(0xB1), u'\uFF71');  // half-width katakana

  // The platform here is a temporary that is gone after this statement, so the reference stays
  // usable only because the tables outlive the platform that handed them out.
  const AnsiCodePage& latin = Make(1252).CodePage();
  EXPECT_EQ(latin.Single(0x80), u'\u20AC');
  EXPECT_EQ(latin.Single(0xE9), u'\u00E9');
  EXPECT_EQ(latin.CodeOf(u'\u20AC'), 0x80);
  // A single-byte page has no lead bytes, so all 128 × 256 pairs must give the substitute. ASSERT
  // stops at the first mismatch instead of printing thousands.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      ASSERT_EQ(latin.Pair(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)),
                AnsiCodePage::kSubstitute);
    }
  }
  EXPECT_EQ(Make(1251).CodePage().Single(0xC0), u'\u0410');  // any code page ICU has
  // Make never asks for the code page, so an unknown number has to be refused while the platform
  // is being built, not at the first lookup. Zero is refused too rather than taken as a system
  // default.
  EXPECT_THROW(Make(12345), std::invalid_argument);
  EXPECT_THROW(Make(0), std::invalid_argument);
}

TEST(PosixCodePage, Utf8TablesComeFromTheSharedDecoder) {
  PosixPlatform platform = Make(65001);
  const AnsiCodePage& page = platform.CodePage();
  EXPECT_TRUE(page.IsUtf8());
  EXPECT_FALSE(Make(936).CodePage().IsUtf8());
  EXPECT_TRUE(page.AsciiIsIdentity());
  // The tables hold what one or two bytes can: ASCII and the two-byte sequences.
  EXPECT_EQ(page.Single(0x41), u'A');
  EXPECT_EQ(page.Single(0xC3), AnsiCodePage::kSubstitute);
  // 0xC3 carries the bits 0x03 and 0xA9 the bits 0x29, so the pair decodes to 0x03 × 64 + 0x29 =
  // 0xE9.
  EXPECT_EQ(page.Pair(0xC3, 0xA9), u'\u00E9');
  // Decoded without a check, this pair would give 0x2F, a slash, which has to be written as one
  // byte.
  EXPECT_EQ(page.Pair(0xC0, 0xAF), AnsiCodePage::kSubstitute);  // overlong
  EXPECT_EQ(page.Pair(0xE4, 0xB8), AnsiCodePage::kSubstitute);  // the start of a longer one
  EXPECT_EQ(page.CodeOf(u'\u00E9'), 0xC3A9);
  EXPECT_EQ(&Make(65001).CodePage(), &page);
}

TEST(PosixLowercase, MapsEachCodePoint) {
  PosixPlatform platform = Make();
  // The mapping is one code point to one code point: U+0130 becomes a plain "i", without the
  // combining dot that the full Unicode mapping would add after it.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"ABC xyz 09.JPG", u"abc xyz 09.jpg"},
      {u"\u00C9\u0391\u0410\u554A", u"\u00E9\u03B1\u0430\u554A"},
      {u"\U00010400", u"\U00010428"},  // Deseret: a pair mapped as one
      {u"A\xD801", u"a\xD801"},        // a lone surrogate stays
      {u"\u0130", u"i"},
      {u"", u""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(platform.Lowercase(in), out) << ToUtf8(in);
  }
}

TEST(PosixNumberFormat, TwoDecimalsInTheLocale) {
  PosixPlatform chinese = Make(936, "zh-CN");
  // Ties round away from zero: 128 / 1024 is exactly 0.125 and gives 0.13, where rounding to even
  // would give 0.12. A negative value that rounds to zero loses its sign, so -0.001 gives 0.00.
  const std::pair<double, std::u16string> cases[] = {
      {102400 / 1024.0, u"100.00"},
      {2097152 / 1024.0, u"2,048.00"},
      {1000 / 1024.0, u"0.98"},
      {0, u"0.00"},
      {-1, u"-1.00"},
      {128 / 1024.0, u"0.13"},
      {-0.001, u"0.00"},
      {1234567.891, u"1,234,567.89"},
      {0.005, u"0.01"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(chinese.FormatNumber2(value), text) << value;
  // The locale is accepted with an underscore as well as a hyphen, and both spellings must format
  // alike.
  EXPECT_EQ(Make(936, "zh_CN").FormatNumber2(2048), u"2,048.00");
  EXPECT_EQ(Make(936, "de-DE").FormatNumber2(2048), u"2.048,00");
  EXPECT_EQ(Make(936, "en_US").FormatNumber2(2.5), u"2.50");
}

TEST(PosixCoercion, ToInt32) {
  PosixPlatform platform = Make();
  // Ties go to the even neighbour, unlike in the number format: 1.5 and 2.5 both give 2. The range
  // is checked after rounding, so -2147483648.5 still fits. Text follows the same rounding once
  // parsed, "15E-1" being 1.5 and so 2. Hexadecimal text is taken as a 32-bit pattern, which makes
  // &HFFFFFFFF -1.
  const std::pair<Value, std::int32_t> values[] = {
      {Empty{}, 0},
      {true, -1},
      {false, 0},
      {std::int32_t{-7}, -7},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {2.4999, 2},
      {2147483647.4, 2147483647},
      {-2147483648.5, -2147483648},
      {Text(u"42"), 42},
      {Text(u" \t-12 "), -12},
      {Text(u"+3.5"), 4},
      {Text(u"2.5"), 2},
      {Text(u".5"), 0},
      {Text(u"7."), 7},
      {Text(u"1e3"), 1000},
      {Text(u"15E-1"), 2},
      {Text(u"&H1F"), 31},
      {Text(u"&hff"), 255},
      {Text(u"&HFFFFFFFF"), -1},
      {Text(u"&O17"), 15},
  };
  for (const auto& [value, expected] : values) {
    EXPECT_EQ(platform.CoerceToInt32(value), expected) << value.index();
  }
  // Empty converts to 0, but Null and blank text are mismatches. Text that isn't wholly a number
  // is a mismatch, while a well-formed number that is too large is an overflow, even 1e400, which
  // no double can hold. 2147483647.5 fails because its even neighbour is 2147483648, one past the
  // limit.
  const std::pair<Value, std::uint32_t> failures[] = {
      {Null{}, hr::TypeMismatch},           {Bytes::Copy(std::string_view("1")), hr::TypeMismatch},
      {Text(u""), hr::TypeMismatch},        {Text(u"  "), hr::TypeMismatch},
      {Text(u"abc"), hr::TypeMismatch},     {Text(u"12abc"), hr::TypeMismatch},
      {Text(u"1 2"), hr::TypeMismatch},     {Text(u"1e"), hr::TypeMismatch},
      {Text(u"."), hr::TypeMismatch},       {Text(u"--1"), hr::TypeMismatch},
      {Text(u"&H"), hr::TypeMismatch},      {Text(u"&HG"), hr::TypeMismatch},
      {Text(u"&O8"), hr::TypeMismatch},     {Text(u"\uFF11"), hr::TypeMismatch},  // full-width digit
      {2147483647.5, hr::Overflow},         {-2147483649.0, hr::Overflow},
      {std::nan(""), hr::Overflow},         {std::numeric_limits<double>::infinity(), hr::Overflow},
      {Text(u"2147483648"), hr::Overflow},  {Text(u"1e400"), hr::Overflow},
      {Text(u"&H100000000"), hr::Overflow},
  };
  for (const auto& [value, code] : failures) {
    try {
      platform.CoerceToInt32(value);
      // Reached only when the call returns normally. It doesn't end the test, so the remaining
      // rows still run.
      ADD_FAILURE() << "no failure for variant index " << value.index();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code(), code) << value.index();
    }
  }
}

TEST(PosixDescribe, ChineseAndEnglish) {
  struct Case {
    std::uint32_t code;
    const char16_t* chinese;
    const char16_t* english;
  };
  // The last two rows have no text of their own and show the fallback: a code outside the known
  // set is described as an automation error.
  const Case cases[] = {
      {hr::InvalidCall, u"无效的过程调用或参数", u"Invalid procedure call or argument"},
      {hr::Overflow, u"溢出", u"Overflow"},
      {hr::OutOfMemory, u"内存不够", u"Out of memory"},
      {hr::SubscriptOutOfRange, u"下标越界", u"Subscript out of range"},
      {hr::TypeMismatch, u"类型不匹配", u"Type mismatch"},
      {hr::BadFileName, u"文件名或文件号错误", u"Bad file name or number"},
      {hr::FileNotFound, u"文件未找到", u"File not found"},
      {hr::DeviceIO, u"设备 I/O 错误", u"Device I/O error"},
      {hr::FileAlreadyExists, u"文件已存在", u"File already exists"},
      {hr::DiskFull, u"磁盘已满", u"Disk full"},
      {hr::PermissionDenied, u"没有权限", u"Permission denied"},
      {hr::PathFileAccess, u"路径/文件访问错误", u"Path/File access error"},
      {hr::PathNotFound, u"路径未找到", u"Path not found"},
      {hr::ObjectNotSet, u"对象变量或 With 块变量未设置", u"Object variable or With block variable not set"},
      {0x80004005u, u"自动化错误", u"Automation error"},
      {hr::Base + 1000, u"自动化错误", u"Automation error"},
  };
  PosixPlatform chinese = Make();
  // The locale stays zh-CN, so the English texts show that descriptions follow the language
  // setting alone.
  PosixPlatform english = Make(936, "zh-CN", Language::English);
  for (const Case& c : cases) {
    EXPECT_EQ(chinese.Describe(c.code), c.chinese) << std::hex << c.code;
    EXPECT_EQ(english.Describe(c.code), c.english) << std::hex << c.code;
  }
  Failure failure = chinese.Fail(hr::FileNotFound);
  // Written as a number on purpose: the table above compares through the named constants and would
  // still pass if the value of one changed.
  EXPECT_EQ(failure.code(), 0x800A0035u);
  EXPECT_EQ(failure.description(), u"文件未找到");
}

TEST(PosixUtf8, RoundTripsAndReplacesInvalid) {
  const std::u16string text = u"a\u00E9\u554A\U0001F600";
  EXPECT_EQ(ToUtf8(text), "a\xC3\xA9\xE5\x95\x8A\xF0\x9F\x98\x80");
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // UTF-8 can't carry a lone surrogate, so each one becomes U+FFFD, the bytes EF BF BD, and the
  // text around it is kept.
  EXPECT_EQ(ToUtf8(u"\xD800x\xDC00"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // The number of replacements matters. E5 95 is a valid start cut short and gives one, but in ED
  // A0 80 and F4 90 80 80 the second byte can't follow the first, so each byte is replaced by
  // itself. The NUL row passes its length because a plain literal would end at the zero and test
  // an empty string.
  const std::pair<std::string, std::u16string> invalid[] = {
      {"\x80", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE5\x95x", u"\uFFFDx"},                // a cut sequence is one replacement
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {std::string("\0", 1), std::u16string(1, u'\0')},
  };
  for (const auto& [bytes, expected] : invalid) EXPECT_EQ(FromUtf8(bytes), expected);
}

TEST(PosixModulePath, IsTheRunningProgram) {
  Text path = Make().ModulePath();
  // ASSERT, because front() below needs at least one character.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), u'/');
  // Tied to the name of the test executable: renaming that build target means changing this
  // string.
  EXPECT_NE(ToUtf8(path).find("pallun_unit_tests"), std::string::npos);
}

}  // namespace
}  // namespace pallun::posix
