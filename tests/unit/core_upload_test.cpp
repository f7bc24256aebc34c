// Core behaviour that conformance cases cannot reach: failures of the page's
// objects and of the file system, the guard, long error logs, and the memory
// design (file values are views into the one body buffer).
#include <gtest/gtest.h>

#include "component/names.h"
#include "core_fakes.h"
#include "parse/scanner.h"
#include "results/messages.h"

namespace pallun {

struct UploadTestAccess {
  static void AddError(upload& u, TextView message) { u.AddError("test", message); }
  static std::int32_t ErrorCount(const upload& u) { return static_cast<std::int32_t>(u.errors_.count()); }
};

namespace {

using testing::BodyBuilder;
using testing::TestContext;
using testing::TestPlatform;

std::string Utf8(const Text& t) { return posix::ToUtf8(t); }

class CoreTest : public ::testing::Test {
 protected:
  TestPlatform platform;
  upload up{platform};

  std::shared_ptr<TestContext> Start(const std::string& body, Text session = u"42") {
    auto context = std::make_shared<TestContext>(std::make_shared<host::BodyRequest>(Bytes::Copy(body)), session);
    up.OnStartPage(context);
    return context;
  }
  void Settings(std::int32_t max_size = 1000) {
    up.MaxSize(max_size);
    up.TempPath(u"C:\\tmp");
    up.UpTo(u"C:\\up");
  }
};

TEST_F(CoreTest, ErrorLogTrimsIgnoresEmptyAndNumbersEveryMessage) {
  UploadTestAccess::AddError(up, u"  abc  ");
  UploadTestAccess::AddError(up, u"   ");
  UploadTestAccess::AddError(up, u"");
  UploadTestAccess::AddError(up, u"abc");
  EXPECT_EQ(UploadTestAccess::ErrorCount(up), 2);
  EXPECT_EQ(Utf8(up.Errors()), "(1)abc; (2)abc; ");
  EXPECT_EQ(Utf8(up.CurrError()), "abc");
}

TEST_F(CoreTest, OnStartPageResetsTheCountAndTheNextMessageStartsANewList) {
  for (auto m : {u"one", u"two", u"three"}) UploadTestAccess::AddError(up, m);
  Start("");
  EXPECT_EQ(UploadTestAccess::ErrorCount(up), 0);
  EXPECT_EQ(Utf8(up.Errors()), "(1)one; (2)two; (3)three; ");
  EXPECT_EQ(Utf8(up.CurrError()), "three");
  UploadTestAccess::AddError(up, u"four");
  EXPECT_EQ(Utf8(up.Errors()), "(1)four; ");
}

TEST_F(CoreTest, ALongErrorLogIsNumberedPastThe16BitRange) {
  for (int i = 0; i < 40000; ++i) UploadTestAccess::AddError(up, u"m");
  const std::string list = Utf8(up.Errors());
  EXPECT_NE(list.find("(32768)m; "), std::string::npos);
  EXPECT_EQ(list.substr(list.size() - 10), "(40000)m; ");
}

TEST_F(CoreTest, GetInfoWithoutAPageRecordsObjectNotSetAndKeepsTheCount) {
  up.GetInfo();
  EXPECT_EQ(up.Fields(), 0);
  EXPECT_EQ(up.CurrError(), platform.Describe(hr::ObjectNotSet));
}

TEST_F(CoreTest, AFailingRequestIsRecordedOnce) {
  auto context = std::make_shared<TestContext>(std::make_shared<testing::FailingRequest>(platform), u"1");
  up.OnStartPage(context);
  up.GetInfo();
  EXPECT_EQ(Utf8(up.Errors()), "(1)没有权限; ");
  EXPECT_EQ(up.Fields(), 0);
}

TEST_F(CoreTest, OnStartPageStopsAtAFailingStepAndKeepsWhatItStored) {
  UploadTestAccess::AddError(up, u"old");
  auto context = std::make_shared<TestContext>(std::make_shared<host::BodyRequest>(Bytes()), u"1");
  context->session_fault = [&] { throw platform.Fail(hr::PermissionDenied); };
  EXPECT_THROW(up.OnStartPage(context), Failure);
  EXPECT_EQ(UploadTestAccess::ErrorCount(up), 1);  // the reset is the last step
  up.GetInfo();                                    // the Request was stored before the failure
  EXPECT_EQ(UploadTestAccess::ErrorCount(up), 1);
  EXPECT_EQ(up.Fields(), 0);
}

TEST_F(CoreTest, FileValuesAreViewsIntoTheBodyBuffer) {
  const std::string body = BodyBuilder().File("f", "a.bin", std::string(4096, 'x')).Text("t", "v").Build();
  const Bytes held = Bytes::Copy(body);
  auto context = std::make_shared<TestContext>(std::make_shared<host::BodyRequest>(held), u"1");
  up.OnStartPage(context);
  Settings(10000);
  up.GetInfo();
  const Value value = up.Request(u"f");
  ASSERT_TRUE(std::holds_alternative<Bytes>(value));
  const Bytes& data = std::get<Bytes>(value);
  EXPECT_EQ(data.size(), 4096u);
  EXPECT_GE(data.data(), held.data());
  EXPECT_LE(data.data() + data.size(), held.data() + held.size());
}

// A Request that hands out the body in pieces of a few bytes each.
class PieceRequest final : public RequestObject {
 public:
  PieceRequest(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  std::int32_t TotalBytes() override { return static_cast<std::int32_t>(body_.size()); }
  Bytes BinaryRead(std::int32_t& count) override {
    const std::size_t size = std::min({static_cast<std::size_t>(std::max(count, 0)), piece_, body_.size() - at_});
    count = static_cast<std::int32_t>(size);
    Bytes piece = Bytes::Copy(std::string_view(body_).substr(at_, size));
    at_ += size;
    return piece;
  }
  void FilePartHeader(std::span<const unsigned char> block) override {
    blocks.emplace_back(reinterpret_cast<const char*>(block.data()), block.size());
  }
  bool WantsFilePartHeaders() const override { return true; }
  std::vector<std::string> blocks;  // each file part's header block, as told

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

TEST_F(CoreTest, ABodyHandedOutInPiecesGivesTheTableOfTheWholeBody) {
  const std::string body = BodyBuilder().Text("t", "value").File("f", "C:\\a.txt", "file data").Build();
  auto context = std::make_shared<TestContext>(std::make_shared<PieceRequest>(body, 7), u"1");
  up.OnStartPage(context);
  Settings(10000);
  up.GetInfo();
  EXPECT_EQ(up.Fields(), 2);
  const Value text = up.Request(u"t");
  ASSERT_TRUE(std::holds_alternative<Text>(text));
  EXPECT_EQ(std::get<Text>(text), u"value");
  EXPECT_EQ(up.FileName(u"f"), u"a.txt");
  const Value file = up.Request(u"f");
  ASSERT_TRUE(std::holds_alternative<Bytes>(file));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(std::get<Bytes>(file).data()), std::get<Bytes>(file).size()),
            "file data");
  EXPECT_EQ(up.Errors(), u"");
}

// Each file part's raw header block reaches the request once, in order and
// before its file, alike on both roads: whichever header road read it, an
// empty part's too; a block longer than the scanner holds comes empty.
TEST_F(CoreTest, EachFilePartsHeaderBlockIsToldToTheRequestOnBothRoads) {
  const std::string boundary = "----B";
  const std::vector<std::string> blocks = {
      "Content-Type: text/plain\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.txt\"\r\n"
      "content-md5: AAAAAAAAAAAAAAAAAAAAAA==\r\n",
      "Content-Disposition: form-data; filename=\"b.txt\"; name=\"b\"\r\n",
      "Content-Disposition: form-data; name=\"e\"; filename=\"\"\r\n",
      "Content-Disposition: form-data; name=\"l\"; filename=\"l.txt\"\r\nX-Long: " +
          std::string(Scanner::kMaxBlock, 'x') + "\r\n",
  };
  const std::vector<std::string> data = {"file a", "file b", "", "long"};
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n";
  for (std::size_t i = 0; i < blocks.size(); ++i)
    body += "--" + boundary + "\r\n" + blocks[i] + "\r\n" + data[i] + "\r\n";
  body += "--" + boundary + "--\r\n";
  std::vector<std::string> expected = blocks;
  expected.back().clear();
  for (const std::size_t piece : {body.size(), std::size_t{5}}) {
    SCOPED_TRACE(piece);
    upload object{platform};
    auto request = std::make_shared<PieceRequest>(body, piece);
    object.OnStartPage(std::make_shared<TestContext>(request, u"42"));
    object.MaxSize(100);
    object.TempPath(u"C:\\tmp");
    object.GetInfo();
    EXPECT_EQ(object.Fields(), 5);
    EXPECT_EQ(request->blocks, expected);
    object.OnEndPage();
  }
}

TEST_F(CoreTest, ATemporaryFileThisObjectDidNotWriteIsNeitherReplacedNorRemoved) {
  platform.files.files[u"C:\\tmp\\f42"] = "another page's";
  Start(BodyBuilder().File("f", "a.txt", "data").Build());
  Settings();
  up.GetInfo();
  EXPECT_EQ(Utf8(up.Errors()), "(1)文件已存在; (2)" + Utf8(messages::kTempWriteFailed) + "; ");
  up.OnEndPage();
  EXPECT_EQ(platform.files.files[u"C:\\tmp\\f42"], "another page's");
}

TEST_F(CoreTest, ADeleteFailureBeforeReplacingItsOwnTemporaryFileIsRecordedOnceAndTheWriteGoesOn) {
  Start(BodyBuilder().File("f", "a.txt", "old").Build());
  Settings();
  up.GetInfo();
  // The same object on a second page writes the same path again.
  Start(BodyBuilder().File("f", "a.txt", "data").Build());
  Settings();
  platform.files.fault = [&](const std::string& op, const Text&) {
    if (op == "delete") throw platform.Fail(hr::PermissionDenied);
  };
  up.GetInfo();
  EXPECT_EQ(Utf8(up.Errors()), "(1)没有权限; ");
  EXPECT_EQ(platform.files.files[u"C:\\tmp\\f42"], "data");
}

TEST_F(CoreTest, AFailedTempWriteLeavesTheDescriptionThenTheFixedMessage) {
  Start(BodyBuilder().File("f", "a.txt", "data").Build());
  Settings();
  platform.files.fault = [&](const std::string& op, const Text&) {
    if (op == "write") throw platform.Fail(hr::DiskFull);
  };
  up.GetInfo();
  EXPECT_EQ(Utf8(up.Errors()), "(1)磁盘已满; (2)" + Utf8(messages::kTempWriteFailed) + "; ");
}

// Each entry carries the code of its message and the field it concerns, on
// both roads; a caught failure carries its failure code and no field.
TEST_F(CoreTest, ErrorEntriesCarryTheirCodesAndFieldsOnBothRoads) {
  const std::string body = BodyBuilder()
                               .File("e", "", "")
                               .File("x", "x.exe", "data")
                               .File("big", "b.txt", std::string(20, 'b'))
                               .File("w", "w.txt", "data")
                               .Build();
  for (const std::size_t piece : {body.size(), std::size_t{5}}) {
    SCOPED_TRACE(piece);
    upload object{platform};
    platform.files.files.clear();
    platform.files.fault = [&](const std::string& op, const Text& path) {
      if ((op == "write" || op == "create") && path == u"C:\\tmp\\w42") throw platform.Fail(hr::DiskFull);
    };
    object.OnStartPage(std::make_shared<TestContext>(std::make_shared<PieceRequest>(body, piece), u"42"));
    object.MaxSize(10);
    object.TempPath(u"C:\\tmp");
    object.AllowExts(u"txt");
    object.GetInfo();
    object.UpTo(u"nowhere");
    object.Save(u"missing");
    std::vector<std::tuple<std::string_view, std::string, std::uint32_t, std::string>> seen;
    for (const ErrorEntry& entry : object.ErrorEntries()) {
      seen.emplace_back(entry.code, Utf8(entry.field), entry.failure, Utf8(entry.detail));
      // A host's fixed text for a code is the message itself; the messages
      // with a variable part and the caught failures have none.
      const bool fixed = entry.code != error_code::kExtRefused && entry.code != error_code::kTooLarge &&
                         entry.code != error_code::kFailure;
      EXPECT_EQ(names::MessageText(entry.code), fixed ? entry.text : Text()) << entry.code;
    }
    using E = decltype(seen)::value_type;
    EXPECT_EQ(seen, (std::vector<E>{{error_code::kNoFile, "e", 0, ""},
                                    {error_code::kExtRefused, "x", 0, "exe"},
                                    {error_code::kTooLarge, "big", 0, "0.01KB"},
                                    {error_code::kFailure, "", hr::DiskFull, ""},
                                    {error_code::kTempWriteFailed, "w", 0, ""},
                                    {error_code::kNoSaveFolder, "", 0, ""}}));
    // Save's gate is closed by the messages before; on a new page it is open
    // and the first message starts a new list.
    object.OnStartPage(std::make_shared<TestContext>(std::make_shared<host::BodyRequest>(Bytes()), u"42"));
    object.Save(u"missing");
    ASSERT_EQ(object.ErrorEntries().size(), 1u);
    EXPECT_EQ(object.ErrorEntries()[0].code, error_code::kNoSuchField);
    EXPECT_EQ(object.ErrorEntries()[0].field, u"missing");
    EXPECT_EQ(object.ErrorEntries()[0].text, object.CurrError());
    EXPECT_EQ(names::MessageText(error_code::kNoSuchField), object.CurrError());
  }
}

TEST_F(CoreTest, SaveAllStopsAtAFailedCopyAndKeepsEarlierCopies) {
  Start(BodyBuilder().File("a", "a.txt", "1").File("b", "b.txt", "2").File("c", "c.txt", "3").Build());
  Settings();
  up.GetInfo();
  platform.files.fault = [&](const std::string& op, const Text& path) {
    if (op == "copy" && path == u"C:\\tmp\\b42") throw platform.Fail(hr::PermissionDenied);
  };
  EXPECT_FALSE(up.SaveAll());
  EXPECT_EQ(Utf8(up.Errors()), "(1)没有权限; ");
  EXPECT_EQ(platform.files.files.count(u"C:\\up\\a.txt"), 1u);
  EXPECT_EQ(platform.files.files.count(u"C:\\up\\c.txt"), 0u);
}

// The host's setting: SaveAll moves the files into place, with the copy's
// refusals; the table still gives the data back and records the copies.
TEST_F(CoreTest, SaveAllThatMovesLeavesNoTemporaryFiles) {
  Start(BodyBuilder().File("a", "a.txt", "1").File("b", "b.txt", "2").File("c", "c.txt", "3").Build());
  Settings();
  up.MoveOnSaveAll(true);
  up.GetInfo();
  platform.files.files[u"C:\\up\\b.txt"] = "theirs";
  EXPECT_FALSE(up.SaveAll());
  EXPECT_EQ(Utf8(up.Errors()), "(1)" + Utf8(messages::kFileExists) + "; ");
  EXPECT_EQ(platform.files.files[u"C:\\up\\a.txt"], "1");
  EXPECT_EQ(platform.files.files[u"C:\\up\\b.txt"], "theirs");
  EXPECT_EQ(platform.files.files[u"C:\\up\\c.txt"], "3");
  EXPECT_EQ(platform.files.files.count(u"C:\\tmp\\a42"), 0u);
  EXPECT_EQ(platform.files.files.count(u"C:\\tmp\\c42"), 0u);
  EXPECT_EQ(up.TempFiles().size(), 1u);  // b's, which was not saved
  EXPECT_EQ(up.Table().Copies().size(), 2u);
  EXPECT_EQ(std::get<Bytes>(up.Request(u"c")).size(), 1u);
  up.OnEndPage();
  EXPECT_EQ(platform.files.files.size(), 3u);
}

TEST_F(CoreTest, SaveWhoseTemporaryFileCannotBeRemovedKeepsTheCopyAndReportsFalse) {
  Start(BodyBuilder().File("a", "a.txt", "1").Build());
  Settings();
  up.GetInfo();
  platform.files.fault = [&](const std::string& op, const Text&) {
    if (op == "delete") throw platform.Fail(hr::PermissionDenied);
  };
  EXPECT_FALSE(up.Save(u"a"));
  EXPECT_EQ(platform.files.files[u"C:\\up\\a.txt"], "1");
  EXPECT_EQ(Utf8(up.CurrError()), "没有权限");
}

TEST_F(CoreTest, OnEndPageAfterACountedButFailedGetInfoFailsAndReleasesNothing) {
  // Two parts counted, the second cut off: the table is never built.
  std::string body = BodyBuilder().Text("a", "1").Build();
  body = body.substr(0, body.size() - 4) + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ncut";
  Start(body);
  Settings();
  up.GetInfo();
  EXPECT_EQ(up.Fields(), 2);
  try {
    up.OnEndPage();
    FAIL() << "OnEndPage should fail";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), hr::SubscriptOutOfRange);
  }
  // The session is still held: a write-path lookup still works.
  EXPECT_NO_THROW(up.SaveAll());
}

// The host's read-only view: each row as GetInfo stored it, with the
// temporary file written for it, the copies Save and SaveAll made, and the
// temporary files still held.
TEST_F(CoreTest, TheReadOnlyViewShowsRowsTemporaryFilesAndCopies) {
  EXPECT_FALSE(up.Table().exists());
  Start(BodyBuilder()
            .Text("t", "v")
            .File("f", "C:\\docs\\a.TXT", "one")
            .File("F", "b.txt", "two")
            .File("f", "c.exe", "refused")
            .Build());
  up.AllowExts(u"txt");
  Settings();
  up.GetInfo();
  const FieldTable& table = up.Table();
  ASSERT_EQ(table.rows(), 5u);  // four parts and the spare row
  struct Expected {
    const char16_t* name;
    bool is_file;
    std::int32_t size;
    const char16_t* file_name;
    const char16_t* extension;
    std::int32_t occurrence;
    const char16_t* temp_path;
  } expected[] = {
      {u"t", false, 1, u"NonFile", u"NonFileExt", 1, u""},
      {u"f", true, 3, u"a.TXT", u"TXT", 1, u"C:\\tmp\\f42"},
      {u"F", true, 3, u"b.txt", u"txt", 2, u"C:\\tmp\\F42_2"},  // names compared without case
      {u"f", true, 7, u"c.exe", u"exe", 3, u""},                // refused: no temporary file
      {u"", false, 0, u"", u"", 0, u""},                        // the spare row
  };
  for (std::size_t row = 0; row < table.rows(); ++row) {
    const Field field = table.At(row);
    const Expected& e = expected[row];
    EXPECT_EQ(field.name, e.name) << row;
    EXPECT_EQ(field.is_file, e.is_file) << row;
    EXPECT_EQ(field.size, e.size) << row;
    EXPECT_EQ(field.file_name, e.file_name) << row;
    EXPECT_EQ(field.extension, e.extension) << row;
    EXPECT_EQ(field.occurrence, e.occurrence) << row;
    EXPECT_EQ(field.temp_path, e.temp_path) << row;
  }
  EXPECT_EQ(std::get<Text>(table.ValueOf(0)), u"v");
  EXPECT_EQ(std::get<Bytes>(table.ValueOf(2)).size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Empty>(table.ValueOf(4)));
  EXPECT_EQ(up.TempFiles(), (KeyedSet<Text>{u"C:\\tmp\\f42", u"C:\\tmp\\F42_2"}));

  // The refusal closed the gate: nothing is saved until a new page starts.
  up.OnEndPage();
  EXPECT_TRUE(up.TempFiles().empty());
  Start(BodyBuilder().Text("t", "v").File("f", "a.txt", "one").File("f", "b.txt", "two").Build());
  Settings();
  up.GetInfo();
  ASSERT_TRUE(up.SaveAll());                        // copies both files
  ASSERT_TRUE(up.Save(u"f", false, u"first.txt"));  // moves the first
  const std::vector<FieldTable::Copy>& copies = up.Table().Copies();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(std::make_pair(copies[0].row, copies[0].destination),
            std::make_pair(std::size_t{1}, Text(u"C:\\up\\a.txt")));
  EXPECT_EQ(std::make_pair(copies[1].row, copies[1].destination),
            std::make_pair(std::size_t{2}, Text(u"C:\\up\\b.txt")));
  EXPECT_EQ(std::make_pair(copies[2].row, copies[2].destination),
            std::make_pair(std::size_t{1}, Text(u"C:\\up\\first.txt")));
  EXPECT_EQ(up.TempFiles(), (KeyedSet<Text>{u"C:\\tmp\\f42_2"}));
  up.OnEndPage();
  EXPECT_TRUE(up.TempFiles().empty());
  EXPECT_EQ(up.Table().rows(), 4u);  // the table stays for queries after the page
}

// The index keeps its answers when every key falls on one hash: probing
// compares the rows' own keys, and the table grows past its first size.
TEST(RowIndexTest, CollidingKeysStayApart) {
  std::vector<Text> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(text::Decimal(i % 40));
  RowIndex first, latest;
  for (std::size_t row = 0; row < keys.size(); ++row) {
    auto same = [&](std::int32_t other) { return keys[static_cast<std::size_t>(other)] == keys[row]; };
    const std::int32_t before = first.Emplace(0, static_cast<std::int32_t>(row), same);
    EXPECT_EQ(before, row < 40 ? RowIndex::kNone : static_cast<std::int32_t>(row % 40)) << row;
    const std::int32_t previous = latest.Exchange(0, static_cast<std::int32_t>(row), same);
    EXPECT_EQ(previous, row < 40 ? RowIndex::kNone : static_cast<std::int32_t>(row - 40)) << row;
  }
  for (int k = 0; k < 40; ++k) {
    const Text key = text::Decimal(k);
    auto same = [&](std::int32_t row) { return keys[static_cast<std::size_t>(row)] == key; };
    EXPECT_EQ(first.Find(0, same), k);
    EXPECT_EQ(latest.Find(0, same), 80 + k - (80 + k >= 100 ? 40 : 0));
  }
  EXPECT_EQ(first.Find(0, [&](std::int32_t row) { return keys[static_cast<std::size_t>(row)] == u"x"; }),
            RowIndex::kNone);
}

TEST_F(CoreTest, BytesToTextPairsEveryHighByteAndSubstitutesALoneLead) {
  struct Row {
    std::string bytes;
    Text text;
  } rows[] = {
      {"ABC", u"ABC"},
      {"", u""},
      {"\xB0\xA1", u"\u554A"},
      {"A\xB0\xA1"
       "B",
       u"A\u554AB"},
      {"\xC4\"", Text(1, AnsiCodePage::kSubstitute)},  // the quote is the trail byte
      {"a\xB0", Text(u"a") + AnsiCodePage::kSubstitute},
  };
  for (const Row& row : rows) {
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size());
    EXPECT_EQ(up.BytesToText(bytes), row.text) << row.bytes;
  }
  EXPECT_EQ(up.TextToBytes(u"; name="), "; name=");
  EXPECT_EQ(up.TextToBytes(u"\r\n\r\n"), "\r\n\r\n");
  EXPECT_EQ(up.TextToBytes(u"\u554A"), "\xB0\xA1");
}

// Under UTF-8 the text is encoded whole: up to four bytes a character, a lone
// surrogate as U+FFFD, as the Windows conversion to UTF-8 gives it. BytesToText
// reads its bytes back.
TEST(CoreUtf8, TextToBytesEncodesUtf8) {
  posix::Settings settings;
  settings.codepage = 65001;
  posix::PosixPlatform platform(settings);
  upload up(platform);
  EXPECT_EQ(up.TextToBytes(u"; name="), "; name=");
  EXPECT_EQ(up.TextToBytes(u"\u00E9\u554A\U0001F600"), "\xC3\xA9\xE5\x95\x8A\xF0\x9F\x98\x80");
  EXPECT_EQ(up.TextToBytes(u"\xD800x\xDC00"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  const std::string bytes = up.TextToBytes(u"a\u00E9\u554A\U0001F600");
  EXPECT_EQ(up.BytesToText(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())),
            u"a\u00E9\u554A\U0001F600");
}

}  // namespace
}  // namespace pallun
