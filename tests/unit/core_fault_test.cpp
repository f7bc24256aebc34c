// File-system faults met by GetInfo, Save and SaveAll on the in-memory
// platform: each failure leaves its message, and no data is lost (the
// temporary file stays until the page ends, nothing half-done is left at the
// destination, an existing file is never replaced without overwrite).
#include <gtest/gtest.h>

#include "core_fakes.h"
#include "results/messages.h"

namespace pallun {
namespace {

using testing::BodyBuilder;
using testing::TestContext;
using testing::TestPlatform;

std::string Utf8(const Text& t) { return posix::ToUtf8(t); }

class CoreFaults : public ::testing::Test {
 protected:
  TestPlatform platform;
  upload up{platform};

  void Start(const std::string& body) {
    up.OnStartPage(std::make_shared<TestContext>(std::make_shared<host::BodyRequest>(Bytes::Copy(body)), u"42"));
    up.MaxSize(1000);
    up.TempPath(u"C:\\tmp");
    up.UpTo(u"C:\\up");
  }
  bool Has(const Text& path) { return platform.files.files.count(path) != 0; }
};

// A fault in the copy to the destination: the destination folder missing,
// read-only or full.
TEST_F(CoreFaults, ACopyFaultLeavesItsMessageAndKeepsTheTemporaryFile) {
  const std::pair<std::uint32_t, const char*> faults[] = {
      {hr::PathNotFound, "(1)路径未找到; "},
      {hr::PermissionDenied, "(1)没有权限; "},
      {hr::DiskFull, "(1)磁盘已满; "},
  };
  for (bool save_all : {false, true}) {
    for (auto [code, errors] : faults) {
      SCOPED_TRACE(std::string(save_all ? "SaveAll " : "Save ") + errors);
      platform.files = {};
      Start(BodyBuilder().File("f", "a.txt", "data").Build());
      up.GetInfo();
      platform.files.fault = [&, code = code](const std::string& op, const Text&) {
        if (op == "copy") throw platform.Fail(code);
      };
      EXPECT_FALSE(save_all ? up.SaveAll() : up.Save(u"f"));
      EXPECT_EQ(Utf8(up.Errors()), errors);
      EXPECT_FALSE(Has(u"C:\\up\\a.txt"));
      EXPECT_EQ(platform.files.files[u"C:\\tmp\\f42"], "data");  // the upload is not lost
      platform.files.fault = nullptr;
      up.OnEndPage();
      EXPECT_TRUE(platform.files.files.empty());
    }
  }
}

// Another request puts a file at the destination after the existence test and
// before the copy: without overwrite it is never replaced.
TEST_F(CoreFaults, ADestinationThatAppearsBeforeTheCopyIsNotReplaced) {
  for (bool save_all : {false, true}) {
    SCOPED_TRACE(save_all ? "SaveAll" : "Save");
    platform.files = {};
    Start(BodyBuilder().File("f", "a.txt", "data").Build());
    up.GetInfo();
    platform.files.fault = [&](const std::string& op, const Text&) {
      if (op == "copy") platform.files.files[u"C:\\up\\a.txt"] = "theirs";
    };
    EXPECT_FALSE(save_all ? up.SaveAll() : up.Save(u"f"));
    EXPECT_EQ(Utf8(up.Errors()), "(1)文件已存在; ");
    EXPECT_EQ(platform.files.files[u"C:\\up\\a.txt"], "theirs");
    EXPECT_EQ(platform.files.files[u"C:\\tmp\\f42"], "data");
    platform.files.fault = nullptr;
    up.OnEndPage();
    EXPECT_EQ(platform.files.files.size(), 1u);  // only theirs
  }
}

// A fault writing one temporary file (folder missing, read-only or full) is
// recorded with the write message; the other parts are still stored, and the
// page-end cleanup removes what was written.
TEST_F(CoreFaults, ATemporaryWriteFaultStopsOnlyThatPart) {
  const std::pair<std::uint32_t, const char*> faults[] = {
      {hr::PathNotFound, "路径未找到"},
      {hr::PermissionDenied, "没有权限"},
      {hr::DiskFull, "磁盘已满"},
  };
  for (auto [code, description] : faults) {
    SCOPED_TRACE(description);
    platform.files = {};
    Start(BodyBuilder().File("a", "a.txt", "1").File("b", "b.txt", "2").File("c", "c.txt", "3").Text("t", "v").Build());
    platform.files.fault = [&, code = code](const std::string& op, const Text& path) {
      if (op == "write" && path == u"C:\\tmp\\b42") throw platform.Fail(code);
    };
    up.GetInfo();
    EXPECT_EQ(Utf8(up.Errors()), "(1)" + std::string(description) + "; (2)" + Utf8(messages::kTempWriteFailed) + "; ");
    EXPECT_EQ(up.Fields(), 4);
    EXPECT_EQ(platform.files.files[u"C:\\tmp\\a42"], "1");
    EXPECT_FALSE(Has(u"C:\\tmp\\b42"));
    EXPECT_EQ(platform.files.files[u"C:\\tmp\\c42"], "3");
    EXPECT_FALSE(up.SaveAll());  // the message closes the gate: nothing reaches the destination
    EXPECT_FALSE(Has(u"C:\\up\\a.txt"));
    up.OnEndPage();
    EXPECT_TRUE(platform.files.files.empty());
  }
}

}  // namespace
}  // namespace pallun
