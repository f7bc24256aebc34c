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
Outcome RunPage(const Scenario& scenario, std::int32_t piece_size, const std::vector<Text>& fields) {
  TestPlatform platform;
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

}  // namespace
}  // namespace pallun
