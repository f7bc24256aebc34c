// The shortcuts GetInfo takes for a part's texts give what the general road
// through the code page gives: plain ASCII widened in one pass, header texts
// cut from their key and quotes, names counted with letter case ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/part_text.h"
#include "core_fakes.h"

namespace pallun {
namespace {

using testing::TestPlatform;

std::span<const unsigned char> Span(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// The code pages the tests run under: pairs (GBK, Shift JIS), single bytes
// (Western), UTF-8.
constexpr int kCodePages[] = {936, 932, 1252, 65001};

// Byte strings of every length the widening handles in its own way (none, a
// few, 8 to 15, 16 and more), plain and with a high byte, a quote or a
// semicolon at the start, in the middle and at the end.
std::vector<std::string> Samples() {
  std::vector<std::string> samples = {"", "f00001", "value of field 00001"};
  for (std::size_t n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('A' + i % 26 + (i % 3 == 0 ? 32 : 0));
    samples.push_back(plain);
    for (const char odd : {'\x80', '\xB0', '\xFF', '"', ';'}) {
      for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        std::string s = plain;
        s[at] = odd;
        samples.push_back(s);
      }
    }
  }
  samples.push_back("\xB0\xA1\xB0\xA1");   // a GBK character twice
  samples.push_back("\xC3\xA9t\xC3\xA9");  // UTF-8 e-acute
  return samples;
}

TEST(CoreText, AsciiWideningGivesTheCodePagesText) {
  for (const int codepage : kCodePages) {
    TestPlatform platform(codepage);
    const upload up(platform);
    ASSERT_TRUE(platform.CodePage().AsciiIsIdentity()) << codepage;
    for (const std::string& bytes : Samples()) {
      const Text general = u"kept" + up.BytesToText(Span(bytes));
      Text fast = u"kept";
      const bool plain = IsAscii(Span(bytes));
      EXPECT_EQ(part_text::AppendAscii(fast, Span(bytes)), plain) << codepage << " " << bytes;
      if (plain) {
        EXPECT_EQ(fast, general) << codepage << " " << bytes;
      } else {
        EXPECT_EQ(fast, u"kept") << codepage << " " << bytes;  // left as it was
      }
      // With stop bytes, a quote or a semicolon also declines.
      Text stopped = u"kept";
      const bool clean = plain && bytes.find_first_of("\";") == std::string::npos;
      EXPECT_EQ(part_text::AppendAscii<true>(stopped, Span(bytes), ';', '"'), clean) << codepage << " " << bytes;
      EXPECT_EQ(stopped, clean ? general : Text(u"kept")) << codepage << " " << bytes;
    }
  }
}

TEST(CoreText, HeaderTextCutsAsTheDecodedRoadCuts) {
  std::vector<std::string> runs = {"; name=\"\"",
                                   "; name=\"a; name=b\"",
                                   "; name=\"a\"b\"",
                                   "; name=",
                                   "",
                                   "; name=\"; name=\"",
                                   "x\"",
                                   "filename=\"file.txt\"",
                                   "filename=\"C:\\f\\x.bin\"",
                                   "filename=\"filename=x\"",
                                   "filename=\"\""};
  for (const std::string& inner : Samples()) {
    runs.push_back("; name=\"" + inner + "\"");
    runs.push_back("filename=\"" + inner + "\"");
  }
  for (const int codepage : kCodePages) {
    TestPlatform platform(codepage);
    const upload up(platform);
    for (const std::string& run : runs) {
      for (const std::string_view key : {byte_rules::kNameKeyText, byte_rules::kFileNameKeyText}) {
        Text general = u"kept", fast = u"kept";
        part_text::AppendHeaderTextDecoded(up, general, Span(run), key);
        part_text::AppendHeaderText(up, platform.CodePage(), fast, Span(run), key);
        EXPECT_EQ(fast, general) << codepage << " " << run << " " << key;
      }
    }
  }
}

// Each name's count is one more than the earlier names the platform's
// lowercase mapping makes equal to it, whichever way each one is folded.
TEST(CoreText, NamesCountAsThePlatformLowercases) {
  const std::vector<Text> names = {
      u"a", u"A", u"b", u"\u212A", u"k", u"K", u"\u00C9", u"\u00E9", u"", u"", u"f00001", u"F00001", u"\u554A",
      u"\u554A", u"Ab\u00C9", u"aB\u00E9", u"ab", u"long name of a field",
      // Every length the folding handles in its own way, the letters' neighbours
      // (@ [ ` {), which stay, and characters past ASCII (one of 0x8000 or more).
      u"@[`{", u"@[`{", u"ABCDEFG", u"abcdefg", u"ABCDEFGH", u"abcdefgh", u"AbCdEfGhI", u"aBcDeFgHi",
      u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", u"abcdefghijklmnopqrstuvwxyz", u"abcdefgX", u"AB\uAC00D", u"ab\uAC00d",
      u"abcdefgh\uAC00", u"ABCDEFGH\uAC00", u"\uAC00bcd", u"\uAC00BCD", u"`abcdefghijklmnopqrstuvwxyz{"};
  TestPlatform platform;
  FieldTable table;
  part_text::NameCounter counter(platform, table);
  for (std::size_t row = 0; row < names.size(); ++row) {
    std::int32_t expected = 1;
    for (std::size_t before = 0; before < row; ++before) {
      expected += platform.Lowercase(names[before]) == platform.Lowercase(names[row]) ? 1 : 0;
    }
    const FieldTable::TextRun name = table.AddText([&](Text& out) { out += names[row]; });
    const std::int32_t count = counter.Count(table.View(name), table.rows());
    EXPECT_EQ(count, expected) << row;
    table.AddTextRow(name, table.AddText([](Text&) {}), 0, count);
  }
}

}  // namespace
}  // namespace pallun
