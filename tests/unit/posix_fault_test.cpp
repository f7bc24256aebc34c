// Real file-system faults on the Linux platform: a read-only or full temporary
// folder, a read-only or full destination. "Full" is a file-size limit
// (RLIMIT_FSIZE), which fails writes with EFBIG exactly where a full disk
// fails them with ENOSPC, without mounting anything. Each scenario runs in a
// child process (the limit and a dropped user must not reach the test runner)
// and reports what the page would see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "component/upload.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"
#include "results/messages.h"

namespace pallun::posix {
namespace {

namespace fs = std::filesystem;

const std::string kWrite = ToUtf8(messages::kTempWriteFailed);

std::string Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto& n : names) out += n + " ";
  return out;
}

struct Scenario {
  const char* name;
  bool before_getinfo;             // the fault is set up before GetInfo, else before SaveAll
  std::function<void()> fault;     // run in the child
  std::string errors;              // Errors after SaveAll
  std::string up_after_saveall;    // entries of the destination folder
  std::string temp_after_saveall;  // entries of the temporary folder
};

class PosixFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pallun-fault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    for (auto& e : fs::recursive_directory_iterator(root_, ignored)) ::chmod(e.path().c_str(), 0755);
    fs::remove_all(root_, ignored);
  }

  // Runs the page in a child; returns "errors|saveall|up listing|temp listing|temp after OnEndPage".
  std::string Run(const Scenario& s) {
    fs::remove_all(root_ / "c");
    fs::create_directories(root_ / "c" / "tmp");
    fs::create_directories(root_ / "c" / "up");
    // Traversable and writable for the unprivileged user a scenario may drop to.
    for (auto p : {root_, root_ / "c", root_ / "c" / "tmp", root_ / "c" / "up"}) ::chmod(p.c_str(), 0777);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      Settings settings;
      settings.drives = {{'C', root_ / "c"}};
      PosixPlatform platform(settings);
      upload up(platform);
      const std::string body =
          "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
          "0123456789\r\n--b--\r\n";
      up.OnStartPage(std::make_shared<host::PageContext>(std::make_shared<host::BodyRequest>(Bytes::Copy(body)),
                                                         std::make_shared<host::FixedSession>(u"42")));
      up.MaxSize(1000);
      up.TempPath(u"C:\\tmp");
      up.UpTo(u"C:\\up");
      if (s.before_getinfo) s.fault();
      up.GetInfo();
      if (!s.before_getinfo) s.fault();
      const bool saved = up.SaveAll();
      std::string out = ToUtf8(up.Errors()) + "|" + (saved ? "true" : "false") + "|" + Listing(root_ / "c" / "up") +
                        "|" + Listing(root_ / "c" / "tmp") + "|";
      up.OnEndPage();
      out += Listing(root_ / "c" / "tmp");
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
    return out;
  }

  // Root ignores permission bits: a read-only scenario drops to nobody first.
  static void DropPrivileges() {
    if (::geteuid() != 0) return;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
  }
  static void LimitFileSize(rlim_t bytes) {
    struct rlimit limit = {bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
  }

  fs::path root_;
};

TEST_F(PosixFaults, EachFaultLeavesItsMessageAndNothingHalfDoneAtTheDestination) {
  const fs::path tmp = root_ / "c" / "tmp";
  const fs::path up = root_ / "c" / "up";
  const Scenario scenarios[] = {
      {"temp read-only", true,
       [&] {
         ::chmod(tmp.c_str(), 0555);
         DropPrivileges();
       },
       "(1)没有权限; (2)" + kWrite + "; ", "", ""},
      // The partial temporary file is removed as the write fails.
      {"temp full", true, [] { LimitFileSize(4); }, "(1)磁盘已满; (2)" + kWrite + "; ", "", ""},
      {"destination read-only", false,
       [&] {
         ::chmod(up.c_str(), 0555);
         DropPrivileges();
       },
       "(1)没有权限; ", "", "f42 "},
      // The copy is written under a temporary name and removed when it fails.
      {"destination full", false, [] { LimitFileSize(4); }, "(1)磁盘已满; ", "", "f42 "},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Run(s), s.errors + "|false|" + s.up_after_saveall + "|" + s.temp_after_saveall + "|");
  }
}

}  // namespace
}  // namespace pallun::posix
