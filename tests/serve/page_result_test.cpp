// The upload page without sockets: the result model RunUpload makes of one
// request (rows, messages and the rows they concern, the verdict), and its
// two writers, JSON and HTML, over the same model.
#include "host/page_result.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/page_context.h"
#include "host/serve_page.h"

namespace pallun::host::serve {
namespace {

using posix::FromUtf8;
using posix::ToUtf8;

// A part without file_name becomes a text field. An engaged but empty file_name would still be
// written as a file part, because Body tests only whether it is set.
struct Part {
  std::string name;
  std::optional<std::string> file_name;  // a file part when set
  std::string value;
};

// Writes the multipart body by hand with the boundary "XyZ". Names, file names and values go in
// unescaped, so a quote in a name or "--XyZ" at a line start in a value would change the framing.
std::shared_ptr<RequestObject> Body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"\r\nContent-Type: text/plain";
    // The first CR LF ends the last header line, whichever kind of part it was, and the second
    // makes the blank line before the value.
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  // An empty list gives a body of zero bytes rather than a lone closing delimiter;
  // BodyWithoutPartsIsRefusedWhole depends on that.
  if (!parts.empty()) body += "--XyZ--\r\n";
  return std::make_shared<BodyRequest>(Bytes::Copy(std::string_view(body)));
}

// Gives each test its own folder tree and platform. Run shows the result model and Answer the
// written page; both read settings at the call, so a test may change settings between calls.
struct PageResult : ::testing::Test {
  std::filesystem::path root;
  std::unique_ptr<posix::PosixPlatform> platform;
  PageSettings settings;

  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and root takes the
    // name only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "pallun-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    std::filesystem::create_directories(root / "temp");
    std::filesystem::create_directories(root / "uploads");
    posix::Settings s;
    s.codepage = 65001;
    s.drives['C'] = root;
    platform = std::make_unique<posix::PosixPlatform>(s);
    settings.temp_path = u"C:\\temp";
    settings.up_to = u"C:\\uploads";
    settings.max_size = 1 << 30;
    settings.checksums = false;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  UploadRun Run(const std::vector<Part>& parts) { return RunUpload(*platform, settings, Body(parts), "123456789", {}); }

  // The page's answer whole, as JSON or HTML.
  std::string Answer(const std::vector<Part>& parts, bool json, PageLanguage language = PageLanguage::English) {
    // This performs a whole upload, saving included, so a second call with the same form meets the
    // files of the first.
    StreamedPage page = UploadPage(*platform, settings, "UTF-8", language, Body(parts), "123456789", json);
    EXPECT_FALSE(page.refusal);
    std::string out;
    // Next hands over one piece at a time until it returns false. The test of page.body keeps a
    // refused page, which the expectation above only reports, from being dereferenced.
    for (std::string piece; page.body && page.body->Next(piece);) out += piece;
    return out;
  }

  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the next upload looks for it.
  void Put(const std::string& name) { std::ofstream(root / "uploads" / name) << "there"; }
};

TEST_F(PageResult, SavedFormIsOneRowPerPartAndBothWritersShowIt) {
  const std::vector<Part> form = {
      {"title", std::nullopt, "hello"}, {"f", "a.txt", "data"}, {"title", std::nullopt, ""}};
  UploadRun run = Run(form);
  ASSERT_FALSE(run.refusal);
  const Result& r = run.result;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.saved);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].value, u"hello");
  EXPECT_EQ(r.rows[1].saved_as, std::optional<Text>(u"a.txt"));
  // The third part repeats the name "title" and points back to row 0, the first of that name, yet
  // keeps a row of its own.
  EXPECT_EQ(r.rows[2].same_name_as, std::optional<std::int32_t>(0));
  EXPECT_TRUE(r.messages.empty());

  // Run has already saved a.txt. Without this removal, and the one before the HTML answer, the
  // next upload would find the name taken and not make the fresh save expected here.
  std::filesystem::remove(root / "uploads" / "a.txt");
  const auto json = nlohmann::json::parse(Answer(form, true));
  EXPECT_EQ(json["saved"], true);
  EXPECT_EQ(json["sessionId"], "123456789");
  ASSERT_EQ(json["fields"].size(), 3u);
  EXPECT_EQ(json["fields"][0]["value"], "hello");
  EXPECT_EQ(json["fields"][1]["savedAs"], "a.txt");
  EXPECT_EQ(json["fields"][2]["sameNameAs"], 0);
  std::filesystem::remove(root / "uploads" / "a.txt");
  const std::string html = Answer(form, false);
  EXPECT_NE(html.find("<td class=\"v\">hello</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td class=\"ok\">"), std::string::npos);
  // No value in the form holds a brace, so one found here comes from the page itself. Inline
  // script or style with braces would fail this check too.
  EXPECT_EQ(html.find('{'), std::string::npos) << "a placeholder left unfilled";
}

// Each refusal of the component gets its stable code and the row it concerns.
TEST_F(PageResult, MessagesGetTheirCodeAndRow) {
  struct Case {
    const char* what;
    Text allow_exts;
    OnExists on_exists;
    bool file_there;
    std::string_view code;
    int status;
    bool resolved;
    bool first_saved;  // a refusal of GetInfo stops all saving, one of SaveAll only its file
  } cases[] = {
      {"extension", u"jpg", OnExists::Refuse, false, "extension_refused", 422, false, false},
      {"exists", u"", OnExists::Refuse, true, "exists", 422, false, true},
      {"renamed", u"", OnExists::Rename, true, "exists", 200, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.allow_exts = c.allow_exts;
    settings.on_exists = c.on_exists;
    // Two of the cases save a.jpg, which the next would find in its way, so every case starts from
    // an empty folder and b.txt is there only when the case asks for it.
    std::filesystem::remove_all(root / "uploads");
    std::filesystem::create_directories(root / "uploads");
    if (c.file_there) Put("b.txt");
    UploadRun run = Run({{"ok", "a.jpg", "1"}, {"no", "b.txt", "2"}});
    ASSERT_FALSE(run.refusal);
    const Result& r = run.result;
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].code, c.code);
    // The link runs both ways: the message names row 1, the second part, and that row holds index
    // 0 into messages.
    EXPECT_EQ(r.messages[0].field, std::optional<std::int32_t>(1));
    EXPECT_EQ(r.messages[0].resolved, c.resolved);
    EXPECT_EQ(r.rows[1].message, std::optional<std::size_t>(0));
    EXPECT_EQ(r.rows[0].saved_as.has_value(), c.first_saved);
    EXPECT_EQ(r.rows[1].saved_as.has_value(), c.resolved);
    if (c.resolved) {
      // A renamed file still leaves an "exists" message, marked resolved, with status 200. The
      // number goes before the extension and starts at 2, since b.txt itself is taken.
      EXPECT_EQ(*r.rows[1].saved_as, u"b (2).txt");
    }
    if (c.code == "extension_refused") {
      EXPECT_NE(GlossOf(r.messages[0]).find(u"(.txt)"), Text::npos);
    }
  }
}

TEST_F(PageResult, BodyWithoutPartsIsRefusedWhole) {
  UploadRun run = Run({});
  ASSERT_TRUE(run.refusal);
  EXPECT_EQ(run.refusal->status, 400);
  EXPECT_STREQ(run.refusal->code, "no_parts");
  EXPECT_TRUE(run.refusal->read_rest);
}

// A long value is written a slice at a time: a character of two code units
// where a slice ends stays whole in both writers.
TEST_F(PageResult, LongValueKeepsEveryCharacterAcrossSlices) {
  // The four bytes are one character, two UTF-16 units at offsets 16383 and 16384, so a cut after
  // 16384 units falls between its halves. The 40000 "<" carry the value on well past that point.
  const std::string value = std::string(16383, 'x') + "\xF0\x9F\x98\x80" + std::string(40000, '<');
  const std::vector<Part> form = {{"long", std::nullopt, value}};
  const auto json = nlohmann::json::parse(Answer(form, true));
  EXPECT_EQ(json["fields"][0]["value"], value);
  const std::string html = Answer(form, false);
  std::string escaped = std::string(16383, 'x') + "\xF0\x9F\x98\x80";
  // Each "<" grows to four characters in HTML. Searching for the escaped value as one run also
  // catches a character lost or doubled where two slices join.
  for (int i = 0; i < 40000; ++i) escaped += "&lt;";
  EXPECT_NE(html.find(escaped), std::string::npos);
}

}  // namespace
}  // namespace pallun::host::serve
