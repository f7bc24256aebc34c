// GetInfo's streaming road on the in-memory platform: the body handed out in
// pieces gives what the whole body gives (messages, rows, files, values),
// also where the file system fails while a part arrives and where a part is
// refused after its file was begun.
#include <gtest/gtest.h>

#include "core_fakes.h"

namespace pallun {
namespace {

using testing::BodyBuilder;
using testing::TestContext;
using testing::TestPlatform;

struct Outcome {
  std::string errors;
  std::map<Text, std::string> files;  // after GetInfo
  std::vector<std::string> values;    // Request of every field, after GetInfo, Save and OnEndPage
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "errors: " << outcome.errors << "\nfiles:";
  for (const auto& [path, data] : outcome.files) *out << " " << posix::ToUtf8(path) << "=" << data.size();
  *out << "\nvalues:";
  for (const std::string& value : outcome.values) *out << " [" << value.substr(0, 40) << "]";
}

std::string BytesOf(const Value& value) {
  if (const auto* bytes = std::get_if<Bytes>(&value))
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
  if (const auto* text = std::get_if<Text>(&value)) return "text:" + posix::ToUtf8(*text);
  return "?";
}

struct Scenario {
  const char* name;
  std::string body;
  std::int32_t max_size = 1000;
  // Fails an operation of the file system; `op` as MemoryFiles::Check names it.
  std::function<void(TestPlatform&, const std::string& op, const Text& path)> fault;
};

// Runs a page over `body`: GetInfo, Request of every field, Save("f"),
// Request again, OnEndPage, Request again. `piece_size` 0 hands the body out whole.
Outcome RunPage(const Scenario& scenario, std::int32_t piece_size, const std::vector<Text>& fields,
                int codepage = 936) {
  TestPlatform platform(codepage);
  upload up(platform);
  auto request = std::make_shared<host::BodyRequest>(Bytes::Copy(scenario.body));
  request->SetPieceSize(piece_size);
  up.OnStartPage(std::make_shared<TestContext>(request, u"42"));
  up.AllowExts(u"txt,bin");
  up.MaxSize(scenario.max_size);
  up.TempPath(u"C:\\tmp");
  up.UpTo(u"C:\\up");
  if (scenario.fault) {
    platform.files.fault = [&](const std::string& op, const Text& path) { scenario.fault(platform, op, path); };
  }
  up.GetInfo();
  platform.files.fault = nullptr;
  Outcome outcome;
  outcome.files = platform.files.files;
  auto values = [&] {
    for (const Text& field : fields) outcome.values.push_back(BytesOf(up.Request(field)));
  };
  values();
  up.Save(u"f");
  values();
  try {
    up.OnEndPage();
  } catch (const Failure& failure) {
    outcome.values.push_back("OnEndPage: " + posix::ToUtf8(failure.description()));
  }
  values();
  outcome.errors = posix::ToUtf8(up.Errors());
  return outcome;
}

// The piece sizes: one byte, a few, and larger than most parts.
constexpr std::int32_t kPieceSizes[] = {1, 3, 10, 4096};

TEST(StreamingRoad, GivesWhatTheWholeBodyGives) {
  const std::string big(3000, 'x');
  auto fail_on = [](const std::string& which, std::uint32_t code) {
    return [=](TestPlatform& platform, const std::string& op, const Text& path) {
      // "write" is the create of the whole road's WriteNewFile and of the
      // streaming road's CreateNewFile alike.
      if (op == which && path == u"C:\\tmp\\f42") throw platform.Fail(code);
    };
  };
  const Scenario scenarios[] = {
      {"accepted, refused and text parts",
       BodyBuilder()
           .Text("t", "hello\r\nworld")
           .File("f", "a.txt", "data of f")
           .File("g", "b.exe", "refused type")
           .File("h", "big.bin", big)
           .File("e", "", "")
           .File("a/b", "c.txt", "no temporary path")
           .File("F", "d.txt", "second of f's name")
           .Build(),
       1000, nullptr},
      {"the create fails", BodyBuilder().File("f", "a.txt", "data of f").File("k", "k.txt", "kept").Build(), 1000,
       fail_on("write", hr::PermissionDenied)},
      {"MaxSize below the first piece", BodyBuilder().File("f", "a.txt", big).Build(), 1, nullptr},
      {"MaxSize reached while it arrives", BodyBuilder().File("f", "a.txt", big).Build(), 2999, nullptr},
      {"MaxSize exactly", BodyBuilder().File("f", "a.txt", big).Build(), 3000, nullptr},
      {"cut off in the second part", BodyBuilder().File("f", "a.txt", "kept").Build().substr(0, 160) + "\r\n--x", 1000,
       nullptr},
  };
  const std::vector<Text> fields = {u"t", u"f", u"g", u"h", u"e", u"a/b", u"F", u"k"};
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const Outcome whole = RunPage(scenario, 0, fields);
    for (std::int32_t piece_size : kPieceSizes) {
      SCOPED_TRACE(piece_size);
      EXPECT_EQ(RunPage(scenario, piece_size, fields), whole);
    }
  }
}

// Past 256 written files the data of each is kept in the spool as well:
// every value still comes back, after Save and after the page end too.
TEST(StreamingRoad, AFormOfManyFilesGivesEveryValueBack) {
  BodyBuilder body;
  std::vector<Text> fields;
  for (int i = 0; i < 300; ++i) {
    body.File("f" + std::to_string(i), "a.txt", "data " + std::to_string(i));
    fields.push_back(u"f" + posix::FromUtf8(std::to_string(i)));
  }
  body.File("f", "a.txt", "the one Save moves");
  fields.push_back(u"f");
  const Scenario scenario{"", body.Build(), 1000, nullptr};
  const Outcome whole = RunPage(scenario, 0, fields);
  EXPECT_EQ(whole.files.size(), 301u);
  for (std::int32_t piece_size : {7, 4096}) EXPECT_EQ(RunPage(scenario, piece_size, fields), whole);
}

// A write that fails while the part arrives: the partial file goes, the same
// two messages as a failed write of the whole road, and the data is still
// given back. The whole road writes at once, so its fault is the create's.
TEST(StreamingRoad, AWriteThatFailsMidPartLeavesNoFileAndKeepsTheData) {
  const Scenario scenario{
      "", BodyBuilder().File("f", "a.txt", std::string(10000, 'd')).File("k", "k.txt", "kept").Build(), 20000, nullptr};
  Scenario streaming = scenario;
  streaming.fault = [](TestPlatform& platform, const std::string& op, const Text& path) {
    if (op == "piece" && path == u"C:\\tmp\\f42" && !platform.files.files[path].empty()) {
      throw platform.Fail(hr::DiskFull);
    }
  };
  Scenario whole = scenario;
  whole.fault = [](TestPlatform& platform, const std::string& op, const Text& path) {
    if (op == "write" && path == u"C:\\tmp\\f42") throw platform.Fail(hr::DiskFull);
  };
  const Outcome expected = RunPage(whole, 0, {u"f", u"k"});
  EXPECT_EQ(expected.errors, "(1)磁盘已满; (2)写临时文件时出错，请确认临时目录是否允许写入; ");
  EXPECT_EQ(expected.files.count(u"C:\\tmp\\f42"), 0u);
  EXPECT_EQ(expected.values.front(), std::string(10000, 'd'));
  for (std::int32_t piece_size : {1, 10}) EXPECT_EQ(RunPage(streaming, piece_size, {u"f", u"k"}), expected);
}

// A second GetInfo on the object replaces the temporary files it wrote
// before, and only once the new part is accepted.
TEST(StreamingRoad, ASecondGetInfoReplacesTheObjectsOwnFiles) {
  for (std::int32_t piece_size : {0, 1, 7}) {
    SCOPED_TRACE(piece_size);
    TestPlatform platform;
    upload up(platform);
    auto page = [&](const std::string& body) {
      auto request = std::make_shared<host::BodyRequest>(Bytes::Copy(body));
      request->SetPieceSize(piece_size);
      up.OnStartPage(std::make_shared<TestContext>(request, u"42"));
      up.MaxSize(20);
      up.TempPath(u"C:\\tmp");
      up.GetInfo();
    };
    page(BodyBuilder().File("f", "a.txt", "first").File("g", "b.txt", "first g").Build());
    page(BodyBuilder().File("f", "a.txt", "second").File("g", "b.txt", std::string(30, 'g')).Build());
    EXPECT_EQ(platform.files.files[u"C:\\tmp\\f42"], "second");
    EXPECT_EQ(platform.files.files[u"C:\\tmp\\g42"], "first g");  // the refused part leaves the old file
    EXPECT_EQ(BytesOf(up.Request(u"g")), std::string(30, 'g'));
    up.OnEndPage();
    EXPECT_TRUE(platform.files.files.empty());
  }
}

// Text values are decoded as their pieces arrive: a double-byte character
// (a trail byte below 0x80 too) cut by a piece's end, and a lead byte that
// ends a value, decode as they do in the whole body.
TEST(StreamingRoad, TextValuesCutAnywhereDecodeAsWhole) {
  const Scenario scenario{"",
                          BodyBuilder()
                              .Text("t", "\xD6\xD0\xCE\xC4 a\x81\x40\x81z")
                              .Text("u", "\x81")
                              .Text("v", std::string(5000, 'a') + "\xB0\xA1")
                              .Text("w",
                                    [] {
                                      std::string pairs;
                                      for (int i = 0; i < 3000; ++i) pairs += "\xB0\xA1\x81\x40";
                                      return pairs;
                                    }())
                              .Text("x", "a" + std::string(3000, '\xC4'))
                              .Build(),
                          1000, nullptr};
  const std::vector<Text> fields = {u"t", u"u", u"v", u"w", u"x"};
  const Outcome whole = RunPage(scenario, 0, fields);
  for (std::int32_t piece_size : {1, 2, 3, 5, 7, 4096}) {
    SCOPED_TRACE(piece_size);
    EXPECT_EQ(RunPage(scenario, piece_size, fields), whole);
  }
}

// Under UTF-8 the same with sequences of two to four bytes, whole, cut
// short and ill-formed, at every offset of a long value.
TEST(StreamingRoad, Utf8TextValuesCutAnywhereDecodeAsWhole) {
  std::string mixed;
  for (int i = 0; i < 1500; ++i) mixed += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE4\xB8\xF0\x9F\x98\xED\xA0\x80";
  const Scenario scenario{"", BodyBuilder().Text("t", mixed).Text("u", "ok\xE4\xB8").Text("v", "b" + mixed).Build(),
                          1000, nullptr};
  const std::vector<Text> fields = {u"t", u"u", u"v"};
  const Outcome whole = RunPage(scenario, 0, fields, 65001);
  for (std::int32_t piece_size : {1, 2, 3, 5, 7, 4096}) {
    SCOPED_TRACE(piece_size);
    EXPECT_EQ(RunPage(scenario, piece_size, fields, 65001), whole);
  }
}

// MaxFieldSize, a host setting: a text value over it fails GetInfo on both
// roads and FieldTooLarge tells so; a value of its size, and a file of any
// size, pass.
TEST(StreamingRoad, MaxFieldSizeStopsAtALongerTextValue) {
  for (std::int32_t piece_size : {0, 3, 4096}) {
    for (const auto& [size, too_large] : {std::pair{10, false}, std::pair{11, true}}) {
      SCOPED_TRACE(::testing::Message() << "pieces " << piece_size << ", value " << size);
      TestPlatform platform;
      upload up(platform);
      auto request = std::make_shared<host::BodyRequest>(Bytes::Copy(
          BodyBuilder().File("f", "a.txt", std::string(100, 'd')).Text("t", std::string(size, 'v')).Build()));
      request->SetPieceSize(piece_size);
      up.OnStartPage(std::make_shared<TestContext>(request, u"42"));
      up.AllowExts(u"txt");
      up.MaxSize(1000);
      up.TempPath(u"C:\\tmp");
      up.MaxFieldSize(10);
      up.GetInfo();
      EXPECT_EQ(up.FieldTooLarge(), too_large);
      EXPECT_EQ(up.ErrorMessages().empty(), !too_large);
      if (!too_large) {
        EXPECT_EQ(BytesOf(up.Request(u"t")), "text:" + std::string(size, 'v'));
      }
      // After a GetInfo that failed once it had counted the parts, the page
      // end's walk fails with the index failure; the files go all the same.
      try {
        up.OnEndPage();
      } catch (const Failure& failure) {
        EXPECT_TRUE(too_large);
        EXPECT_EQ(failure.code(), hr::SubscriptOutOfRange);
      }
      EXPECT_TRUE(up.TempFiles().empty());
    }
  }
}

// Beside each message of the log, the code of the failure it describes.
TEST(StreamingRoad, ErrorCodesStandBesideTheirMessages) {
  for (std::int32_t piece_size : {0, 3}) {
    TestPlatform platform;
    upload up(platform);
    auto request = std::make_shared<host::BodyRequest>(Bytes::Copy(BodyBuilder().File("f", "a.txt", "data").Build()));
    request->SetPieceSize(piece_size);
    up.OnStartPage(std::make_shared<TestContext>(request, u"42"));
    up.AllowExts(u"txt");
    up.MaxSize(1000);
    up.TempPath(u"C:\\tmp");
    platform.files.fault = [&](const std::string& op, const Text&) {
      if (op == "write") throw platform.Fail(hr::DiskFull);
    };
    up.GetInfo();
    platform.files.fault = nullptr;
    ASSERT_EQ(up.ErrorMessages().size(), 2u);
    EXPECT_EQ(up.ErrorCodes(), (std::vector<std::uint32_t>{hr::DiskFull, 0}));
    up.OnEndPage();
  }
}

}  // namespace
}  // namespace pallun
