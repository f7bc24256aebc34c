// The Linux platform's Windows path resolution and file operations, on a
// scratch folder mapped as drive C (and D).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace pallun::posix {
namespace {

namespace fs = std::filesystem;

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pallun-posix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "c" / "up");
    fs::create_directories(root_ / "d");
    Settings settings;
    settings.drives = {{'C', root_ / "c"}, {'D', root_ / "d"}};
    platform_ = std::make_unique<PosixPlatform>(settings);
    files_ = platform_->CreateFileSystem();
  }
  void TearDown() override {
    // Give back write permission so that every entry can be removed.
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) ::chmod(entry.path().c_str(), 0755);
    }
    fs::remove_all(root_, ignored);
  }

  fs::path C(const std::string& relative) const { return root_ / "c" / relative; }
  static void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Entries of a folder, to show that no temporary copy was left behind.
  static int Entries(const fs::path& folder) {
    return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  // The entry names of a folder, sorted.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::span<const unsigned char> Data(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  std::uint32_t CodeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const Failure& failure) {
      return failure.code();
    }
    return 0;
  }

  // Runs `checks` in a child process in which the system call `number` fails
  // with `error` (a seccomp filter), as it does on a kernel or in a sandbox
  // without it; the child's expectations decide its exit status.
  void InChildWhere(long number, int error, const std::function<void()>& checks) {
    EXPECT_EXIT(
        {
          Refuse(number, error);
          checks();
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  static void Refuse(long number, int error) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      std::_Exit(3);
    }
  }

  void CheckLinksOnTheWay();
  void CheckFoldersResolve();

  fs::path root_;
  std::unique_ptr<PosixPlatform> platform_;
  std::shared_ptr<FileSystem> files_;
};

TEST_F(PosixFiles, ResolvesWindowsPaths) {
  struct Case {
    const char16_t* windows;
    const char* host;  // relative to the scratch folder; nullptr: fails
    std::uint32_t code;
  };
  const Case cases[] = {
      {u"C:\\up\\a.jpg", "c/up/a.jpg", 0},
      {u"c:/up/a.jpg", "c/up/a.jpg", 0},
      {u"D:\\x", "d/x", 0},
      {u"d:x", "d/x", 0},  // drive-relative resolves from the root
      {u"\\up\\a", "c/up/a", 0},
      {u"up/a", "c/up/a", 0},
      {u"C:\\", "c", 0},
      {u"C:", "c", 0},
      {u"", "c", 0},
      {u"C:\\up\\\\a//b", "c/up/a/b", 0},
      {u"C:\\up\\.\\a\\..\\b", "c/up/b", 0},
      {u"C:\\..\\..\\etc\\passwd", "c/etc/passwd", 0},
      {u"..\\x", "c/x", 0},
      // Trimming as Win32 normalises a path: the last component loses every
      // trailing dot and space, an earlier one a single trailing dot.
      {u"C:\\up\\a.jpg. . ", "c/up/a.jpg", 0},
      {u"C:\\up\\name.", "c/up/name", 0},
      {u"C:\\up\\name ", "c/up/name", 0},
      {u"C:\\up\\a \\.", "c/up/a", 0},  // the last once "." is resolved
      {u"C:\\up\\a. \\", "c/up/a. ", 0},
      {u"C:\\temp \\sub", "c/temp /sub", 0},
      {u"C:\\up. \\a", "c/up. /a", 0},
      {u"C:\\up.\\a", "c/up/a", 0},
      {u"C:\\up..\\a", "c/up./a", 0},
      {u"C:\\up\\...\\a", "c/up/.../a", 0},
      {u"C:\\up\\ \\a", "c/up/ /a", 0},
      {u"C:\\up\\...", "c/up", 0},
      {u"C:\\up\\a?b\\..\\c", "c/up/c", 0},  // resolved before names are judged
      {u"C:\\up\\\u554A.txt", "c/up/\xE5\x95\x8A.txt", 0},
      {u"C:\\up\\\xD800x", "c/up/\xEF\xBF\xBDx", 0},
      {u"C:\\up\\console", "c/up/console", 0},
      {u"C:\\up\\COM10", "c/up/COM10", 0},
      {u"C:\\up\\COM0", nullptr, hr::BadFileName},
      {u"C:\\up\\a.con", "c/up/a.con", 0},
      {u"\\\\server\\share\\a", nullptr, hr::PathNotFound},
      {u"//server/share", nullptr, hr::PathNotFound},
      {u"\\\\?\\C:\\a", nullptr, hr::PathNotFound},
      {u"E:\\a", nullptr, hr::PathNotFound},
      {u"C:\\up\\a:b", nullptr, hr::BadFileName},
      {u"C:a:b", nullptr, hr::BadFileName},
      {u"1:\\a", nullptr, hr::BadFileName},
      {u"C:\\up\\a\tb", nullptr, hr::BadFileName},
      {u"C:\\up\\a\x1F", nullptr, hr::BadFileName},
      {u"C:\\a*.jpg", nullptr, hr::BadFileName},
      {u"C:\\a\"b", nullptr, hr::BadFileName},
      {u"C:\\a<b", nullptr, hr::BadFileName},
      {u"C:\\a>b", nullptr, hr::BadFileName},
      {u"C:\\a|b", nullptr, hr::BadFileName},
      {u"C:\\con", nullptr, hr::BadFileName},
      {u"C:\\up\\Nul.txt", nullptr, hr::BadFileName},
      {u"C:\\COM1.tar.gz", nullptr, hr::BadFileName},
      {u"C:\\lpt9 .x", nullptr, hr::BadFileName},
      {u"C:\\PRN\\a", nullptr, hr::BadFileName},
      {u"C:\\aux.", nullptr, hr::BadFileName},
      {u"C:\\Lpt1", nullptr, hr::BadFileName},
  };
  std::u16string nul_path = u"C:\\a";
  nul_path.push_back(u'\0');
  nul_path += u"b";
  for (const Case& c : cases) {
    std::u16string windows = c.windows;
    SCOPED_TRACE(ToUtf8(windows));
    if (c.host) {
      EXPECT_EQ(ResolvePath(platform_->settings(), windows, *platform_), root_ / c.host);
    } else {
      EXPECT_EQ(CodeOf([&] { ResolvePath(platform_->settings(), windows, *platform_); }), c.code);
    }
  }
  EXPECT_EQ(CodeOf([&] { ResolvePath(platform_->settings(), nul_path, *platform_); }), hr::BadFileName);
}

TEST_F(PosixFiles, CurrentDriveAndDescriptionLanguage) {
  Settings settings;
  settings.drives = {{'D', root_ / "d"}};
  settings.current_drive = 'D';
  settings.language = Language::English;
  PosixPlatform platform(settings);
  EXPECT_EQ(ResolvePath(platform.settings(), u"\\x", platform), root_ / "d" / "x");
  try {
    ResolvePath(platform.settings(), u"C:\\x", platform);
    FAIL() << "an unmapped drive resolved";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), hr::PathNotFound);
    EXPECT_EQ(failure.description(), u"Path not found");
  }
}

TEST_F(PosixFiles, FileExistsOnlyForRegularFiles) {
  Write(C("up/a.txt"), "a");
  fs::create_symlink(C("up/a.txt"), C("up/link"));
  fs::create_symlink(C("up"), C("folderlink"));
  EXPECT_TRUE(files_->FileExists(u"C:\\up\\a.txt"));
  EXPECT_TRUE(files_->FileExists(u"C:\\up\\a.txt.."));
  EXPECT_FALSE(files_->FileExists(u"C:\\up"));
  EXPECT_FALSE(files_->FileExists(u"C:\\up\\link"));
  EXPECT_FALSE(files_->FileExists(u"C:\\folderlink"));
  EXPECT_FALSE(files_->FileExists(u"C:\\up\\missing"));
  EXPECT_FALSE(files_->FileExists(u"C:\\missing\\a.txt"));
  EXPECT_FALSE(files_->FileExists(u"E:\\a.txt"));
  EXPECT_FALSE(files_->FileExists(u"C:\\up\\a?.txt"));
}

TEST_F(PosixFiles, DeleteFile) {
  Write(C("up/a.txt"), "a");
  files_->DeleteFile(u"C:\\up\\a.txt", false);
  EXPECT_FALSE(fs::exists(C("up/a.txt")));

  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\up\\a.txt", true); }), hr::FileNotFound);
  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\missing\\a.txt", true); }), hr::PathNotFound);
  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\up", true); }), hr::FileNotFound);
  EXPECT_TRUE(fs::is_directory(C("up")));

  Write(C("up/ro.txt"), "r");
  ::chmod(C("up/ro.txt").c_str(), 0444);
  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\up\\ro.txt", false); }), hr::PermissionDenied);
  EXPECT_TRUE(fs::exists(C("up/ro.txt")));
  files_->DeleteFile(u"C:\\up\\ro.txt", true);
  EXPECT_FALSE(fs::exists(C("up/ro.txt")));

  // A link is removed itself; its target stays.
  Write(C("target.txt"), "t");
  fs::create_symlink(C("target.txt"), C("up/link"));
  files_->DeleteFile(u"C:\\up\\link", false);
  EXPECT_FALSE(fs::is_symlink(C("up/link")));
  EXPECT_EQ(Read(C("target.txt")), "t");
}

TEST_F(PosixFiles, CopyFileCopiesAndRespectsOverwrite) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Write(C("up/src.bin"), content);

  files_->CopyFile(u"C:\\up\\src.bin", u"D:\\copy.bin", false);
  EXPECT_EQ(Read(root_ / "d" / "copy.bin"), content);

  Write(root_ / "d" / "old.bin", "old");
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\up\\src.bin", u"D:\\old.bin", false); }), hr::FileAlreadyExists);
  EXPECT_EQ(Read(root_ / "d" / "old.bin"), "old");
  files_->CopyFile(u"C:\\up\\src.bin", u"D:\\old.bin", true);
  EXPECT_EQ(Read(root_ / "d" / "old.bin"), content);

  Write(root_ / "d" / "ro.bin", "ro");
  ::chmod((root_ / "d" / "ro.bin").c_str(), 0444);
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\up\\src.bin", u"D:\\ro.bin", true); }), hr::PermissionDenied);
  EXPECT_EQ(Read(root_ / "d" / "ro.bin"), "ro");

  Write(C("up/empty"), "");
  files_->CopyFile(u"C:\\up\\empty", u"C:\\empty2", false);
  EXPECT_TRUE(fs::is_regular_file(C("empty2")));
  EXPECT_EQ(fs::file_size(C("empty2")), 0u);
  EXPECT_EQ(Entries(root_ / "d"), 3);
}

TEST_F(PosixFiles, CopyFileFailures) {
  Write(C("up/src.txt"), "data");
  fs::create_symlink(C("up/src.txt"), C("up/srclink"));
  fs::create_directories(C("dest/sub"));
  struct Case {
    const char16_t* source;
    const char16_t* destination;
    bool overwrite;
    std::uint32_t code;
  };
  const Case cases[] = {
      {u"C:\\up\\missing.txt", u"C:\\dest\\a.txt", true, hr::FileNotFound},
      {u"C:\\up", u"C:\\dest\\a.txt", true, hr::FileNotFound},
      {u"C:\\up\\srclink", u"C:\\dest\\a.txt", true, hr::FileNotFound},
      {u"C:\\up\\src.txt", u"C:\\nowhere\\a.txt", true, hr::PathNotFound},
      {u"C:\\up\\src.txt", u"C:\\dest\\sub", true, hr::PermissionDenied},
      {u"C:\\up\\src.txt", u"C:\\dest\\sub", false, hr::PermissionDenied},
      {u"C:\\up\\src.txt", u"C:\\dest\\", true, hr::PermissionDenied},
      {u"C:\\up\\src.txt", u"C:\\", true, hr::PermissionDenied},
      {u"C:\\up\\src.txt", u"C:\\dest\\a|b", true, hr::BadFileName},
      {u"C:\\up\\src.txt", u"E:\\a.txt", true, hr::PathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.source) + " -> " + ToUtf8(c.destination));
    EXPECT_EQ(CodeOf([&] { files_->CopyFile(c.source, c.destination, c.overwrite); }), c.code);
  }
  EXPECT_EQ(Entries(C("dest")), 1);  // only "sub": nothing copied, no temporary left
}

TEST_F(PosixFiles, CopyFileIntoUnwritableFolder) {
  Write(C("up/src.txt"), "data");
  fs::create_directories(C("ro"));
  ::chmod(C("ro").c_str(), 0555);
  // Root ignores permission bits: then the copy runs in a child that has
  // dropped to an unprivileged user (the scratch tree is made traversable).
  auto copy = [&] { return CodeOf([&] { files_->CopyFile(u"C:\\up\\src.txt", u"C:\\ro\\a.txt", true); }); };
  if (::geteuid() != 0) {
    EXPECT_EQ(copy(), hr::PermissionDenied);
  } else {
    ::chmod(root_.c_str(), 0755);
    ::chmod(C("up/src.txt").c_str(), 0644);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      ::_exit(copy() == hr::PermissionDenied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another failure than permission denied; 2: could not drop privileges";
  }
  EXPECT_EQ(Entries(C("ro")), 0);
}

TEST_F(PosixFiles, CopyFileReplacesLinkAtDestinationNotItsTarget) {
  Write(C("up/src.txt"), "new");
  Write(C("precious.txt"), "keep");
  fs::create_symlink(C("precious.txt"), C("up/dest.txt"));
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\up\\src.txt", u"C:\\up\\dest.txt", false); }), hr::FileAlreadyExists);
  files_->CopyFile(u"C:\\up\\src.txt", u"C:\\up\\dest.txt", true);
  EXPECT_FALSE(fs::is_symlink(C("up/dest.txt")));
  EXPECT_EQ(Read(C("up/dest.txt")), "new");
  EXPECT_EQ(Read(C("precious.txt")), "keep");
  EXPECT_EQ(Entries(C("up")), 2);
}

TEST_F(PosixFiles, CopyFileKeepsPermissionBitsWithoutSpecialBits) {
  Write(C("up/src.sh"), "#!");
  ::chmod(C("up/src.sh").c_str(), 04755);
  files_->CopyFile(u"C:\\up\\src.sh", u"C:\\up\\copy.sh", false);
  struct stat st;
  ASSERT_EQ(::stat(C("up/copy.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST_F(PosixFiles, CopyFileGivesIdenticalBytesAtEverySize) {
  // Sizes around the kernel copy's and the read loop's block sizes.
  for (std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65537}, std::size_t{5u << 20}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    Write(C("up/src.bin"), content);
    files_->CopyFile(u"C:\\up\\src.bin", u"D:\\copy.bin", true);
    EXPECT_EQ(Read(root_ / "d" / "copy.bin"), content);
    EXPECT_EQ(Read(C("up/src.bin")), content);
  }
  EXPECT_EQ(Entries(root_ / "d"), 1);
}

// MoveFile renames within one file system: the destination is the source's
// own file (same inode), the source name is gone, nothing else is left.
TEST_F(PosixFiles, MoveFileRenamesInPlace) {
  const std::string content(200000, 'm');
  Write(C("old.bin"), "old");
  for (auto [destination, overwrite] : {std::pair{u"C:\\new.bin", false}, std::pair{u"C:\\old.bin", true}}) {
    SCOPED_TRACE(ToUtf8(destination));
    Write(C("up/tmp1"), content);
    struct stat before;
    ASSERT_EQ(::stat(C("up/tmp1").c_str(), &before), 0);
    files_->MoveFile(u"C:\\up\\tmp1", destination, overwrite);
    const fs::path to = root_ / "c" / ToUtf8(std::u16string_view(destination).substr(3));
    struct stat after;
    ASSERT_EQ(::stat(to.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Read(to), content);
    EXPECT_FALSE(fs::exists(C("up/tmp1")));
  }
  EXPECT_EQ(Entries(C("up")), 0);
  EXPECT_EQ(Entries(root_ / "c"), 3);  // up, new.bin, old.bin
}

TEST_F(PosixFiles, MoveFileRefusesAsCopyFileDoes) {
  Write(C("precious.txt"), "keep");
  Write(C("up/ro.txt"), "ro");
  ::chmod(C("up/ro.txt").c_str(), 0444);
  Write(C("up/exists.txt"), "exists");
  fs::create_symlink(C("precious.txt"), C("up/link.txt"));
  fs::create_symlink(C("precious.txt"), C("srclink"));
  struct Case {
    const char16_t* source;
    const char16_t* destination;
    bool overwrite;
    std::uint32_t code;
  };
  const Case cases[] = {
      {u"C:\\tmp", u"C:\\up\\exists.txt", false, hr::FileAlreadyExists},
      {u"C:\\tmp", u"C:\\up\\link.txt", false, hr::FileAlreadyExists},  // a link counts as a file here
      {u"C:\\tmp", u"C:\\up\\ro.txt", true, hr::PermissionDenied},
      {u"C:\\tmp", u"C:\\up", true, hr::PermissionDenied},
      {u"C:\\tmp", u"C:\\nowhere\\a.txt", true, hr::PathNotFound},
      {u"C:\\missing", u"C:\\up\\a.txt", true, hr::FileNotFound},
      {u"C:\\srclink", u"C:\\up\\a.txt", true, hr::FileNotFound},  // never followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.source) + " -> " + ToUtf8(c.destination));
    Write(C("tmp"), "data");
    EXPECT_EQ(CodeOf([&] { files_->MoveFile(c.source, c.destination, c.overwrite); }), c.code);
    EXPECT_EQ(Read(C("tmp")), "data");  // the source stays
  }
  EXPECT_EQ(Read(C("up/exists.txt")), "exists");
  EXPECT_EQ(Read(C("up/ro.txt")), "ro");
  EXPECT_TRUE(fs::is_symlink(C("up/link.txt")));
  EXPECT_TRUE(fs::is_symlink(C("srclink")));
  EXPECT_EQ(Read(C("precious.txt")), "keep");
  EXPECT_EQ(Entries(C("up")), 3);
}

TEST_F(PosixFiles, MoveFileReplacesLinkAtDestinationNotItsTarget) {
  Write(C("up/tmp"), "new");
  Write(C("precious.txt"), "keep");
  fs::create_symlink(C("precious.txt"), C("up/dest.txt"));
  files_->MoveFile(u"C:\\up\\tmp", u"C:\\up\\dest.txt", true);
  EXPECT_FALSE(fs::is_symlink(C("up/dest.txt")));
  EXPECT_EQ(Read(C("up/dest.txt")), "new");
  EXPECT_EQ(Read(C("precious.txt")), "keep");
  EXPECT_FALSE(fs::exists(C("up/tmp")));
}

// Where a rename would not leave what a copy leaves (a source with a second
// name, or with special permission bits), the file is copied and the source
// name removed.
TEST_F(PosixFiles, MoveFileCopiesWhereARenameWouldDiffer) {
  Write(C("up/tmp"), "data");
  fs::create_hard_link(C("up/tmp"), C("other-name"));
  files_->MoveFile(u"C:\\up\\tmp", u"C:\\a.txt", false);
  EXPECT_EQ(Read(C("a.txt")), "data");
  EXPECT_FALSE(fs::exists(C("up/tmp")));
  EXPECT_EQ(fs::hard_link_count(C("a.txt")), 1u);
  EXPECT_EQ(fs::hard_link_count(C("other-name")), 1u);

  Write(C("up/tmp"), "#!");
  ::chmod(C("up/tmp").c_str(), 04755);
  files_->MoveFile(u"C:\\up\\tmp", u"C:\\b.sh", false);
  struct stat st;
  ASSERT_EQ(::stat(C("b.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(C("up/tmp")));
}

// A file-system object opens each folder once and works through that
// descriptor afterwards: the folder as it was when opened. A folder renamed
// away and replaced by a link keeps being worked on where it went; the link
// is followed by nothing, neither by a folder beneath it opened later nor by
// another object.
TEST_F(PosixFiles, AHeldFolderIsTheFolderAsItWasOpened) {
  Write(C("src.txt"), "source");
  fs::create_directories(root_ / "outside" / "sub");
  EXPECT_FALSE(files_->FileExists(u"C:\\up\\a.txt"));  // holds C:\up
  fs::rename(C("up"), C("up.old"));
  fs::create_symlink(root_ / "outside", C("up"));

  files_->CopyFile(u"C:\\src.txt", u"C:\\up\\b.txt", false);
  EXPECT_EQ(Read(C("up.old/b.txt")), "source");
  EXPECT_TRUE(files_->FileExists(u"C:\\up\\b.txt"));
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\src.txt", u"C:\\up\\sub\\c.txt", false); }), hr::PermissionDenied);
  const std::shared_ptr<FileSystem> other = platform_->CreateFileSystem();
  EXPECT_EQ(CodeOf([&] { other->CopyFile(u"C:\\src.txt", u"C:\\up\\b.txt", false); }), hr::PermissionDenied);
  EXPECT_FALSE(other->FileExists(u"C:\\up\\b.txt"));
  EXPECT_EQ(Names(root_ / "outside"), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(root_ / "outside" / "sub"));

  // A held folder that was removed is opened again: one made anew under its
  // name is found.
  fs::create_directories(C("new"));
  EXPECT_FALSE(files_->FileExists(u"C:\\new\\x.txt"));
  fs::remove_all(C("new"));
  fs::create_directories(C("new"));
  Write(C("new/x.txt"), "x");
  EXPECT_TRUE(files_->FileExists(u"C:\\new\\x.txt"));
}

// The folders held are bounded, and closed with their object.
TEST_F(PosixFiles, HeldFoldersAreBoundedAndClosedWithTheirObject) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  constexpr int kFolders = 100;
  for (int i = 0; i < kFolders; ++i) fs::create_directories(C("many/f" + std::to_string(i)));
  Write(C("src"), "source");
  files_->FileExists(u"C:\\many\\f0\\warm-up.txt");  // the shared roots and index
  const auto before = open_descriptors();
  {
    const std::shared_ptr<FileSystem> files = platform_->CreateFileSystem();
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kFolders; ++i) {
        files->CopyFile(u"C:\\src", u"C:\\many\\f" + FromUtf8(std::to_string(i)) + u"\\x", true);
      }
    }
    EXPECT_LE(open_descriptors(), before + 40);
    EXPECT_EQ(Read(C("many/f99/x")), "source");
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PosixFiles, WriteNewFile) {
  const std::string data("hello\0world", 11);
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  platform_->WriteNewFile(u"C:\\up\\empty.bin", {}, false);
  EXPECT_TRUE(fs::is_regular_file(C("up/empty.bin")));
  EXPECT_EQ(fs::file_size(C("up/empty.bin")), 0u);

  // Without replace, anything already at the path fails the call and stays as it was.
  Write(C("up/a.bin"), "a much longer earlier content");
  Write(C("precious.txt"), "keep");
  fs::create_symlink(C("precious.txt"), C("up/link.bin"));
  fs::create_symlink(C("nothing-yet.txt"), C("up/dangling.bin"));
  ASSERT_EQ(::mkfifo(C("up/fifo").c_str(), 0644), 0);
  for (const char16_t* taken :
       {u"C:\\up\\a.bin", u"C:\\up\\link.bin", u"C:\\up\\dangling.bin", u"C:\\up", u"C:\\up\\fifo"}) {
    EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(taken, bytes(data), false); }), hr::FileAlreadyExists);
  }
  EXPECT_EQ(Read(C("up/a.bin")), "a much longer earlier content");

  // With replace, a file is truncated and written; a link is never written through.
  platform_->WriteNewFile(u"C:\\up\\a.bin", bytes(data), true);
  EXPECT_EQ(Read(C("up/a.bin")), data);
  EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\up\\link.bin", bytes(data), true); }), hr::PermissionDenied);
  EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\up\\dangling.bin", bytes(data), true); }), hr::PermissionDenied);
  EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\up", bytes(data), true); }), hr::PermissionDenied);
  EXPECT_NE(CodeOf([&] { platform_->WriteNewFile(u"C:\\up\\fifo", bytes(data), true); }), 0u);
  EXPECT_EQ(Read(C("precious.txt")), "keep");
  EXPECT_FALSE(fs::exists(C("nothing-yet.txt")));

  for (bool replace : {false, true}) {
    EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\missing\\a.bin", bytes(data), replace); }), hr::PathNotFound);
    EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\up\\a.bin\\x", bytes(data), replace); }), hr::PathNotFound);
    EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\up\\nul", bytes(data), replace); }), hr::BadFileName);
  }
}

// A symbolic link at any folder of a path, whether it leads out of the drive
// or to a folder inside it, and however the path spells its letter case, fails
// every operation as permission denied; nothing is read, written or removed
// through it. Run as a method so that the walk without openat2 runs it too.
void PosixFiles::CheckLinksOnTheWay() {
  fs::create_directories(C("ok"));
  Write(C("ok/src.txt"), "source");
  struct Layout {
    const char* name;
    fs::path target;  // the folder the path C:\t1 reaches through the link
    std::function<void(const fs::path& target)> plant;
  };
  const Layout layouts[] = {
      {"t1 links out of the drive", root_ / "outside" / "t1",
       [&](const fs::path& target) { fs::create_symlink(target, C("t1")); }},
      {"t2 links out of the drive", root_ / "outside" / "t1",
       [&](const fs::path& target) {
         fs::create_directories(C("t1"));
         fs::create_symlink(target / "t2", C("t1/t2"));
       }},
      {"t1 links inside the drive", C("inside"), [&](const fs::path&) { fs::create_symlink("inside", C("t1")); }},
  };
  for (const Layout& layout : layouts) {
    for (const char16_t* through : {u"C:\\t1\\t2\\", u"C:\\T1\\T2\\"}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + ToUtf8(through));
      fs::remove_all(C("t1"));
      fs::remove_all(layout.target);
      fs::create_directories(layout.target / "t2" / "sub");
      Write(layout.target / "t2" / "f.txt", "precious");
      layout.plant(layout.target);
      const Text path = through;
      const std::string data = "written";
      struct Op {
        const char* name;
        std::function<void()> run;
      };
      const Op ops[] = {
          {"DeleteFile", [&] { files_->DeleteFile(path + u"f.txt", true); }},
          {"CopyFile from", [&] { files_->CopyFile(path + u"f.txt", u"C:\\ok\\copy.txt", false); }},
          {"MoveFile from", [&] { files_->MoveFile(path + u"f.txt", u"C:\\ok\\copy.txt", false); }},
          {"CopyFile to", [&] { files_->CopyFile(u"C:\\ok\\src.txt", path + u"new.txt", false); }},
          {"CopyFile over", [&] { files_->CopyFile(u"C:\\ok\\src.txt", path + u"f.txt", true); }},
          {"MoveFile to", [&] { files_->MoveFile(u"C:\\ok\\src.txt", path + u"new.txt", false); }},
          {"MoveFile over", [&] { files_->MoveFile(u"C:\\ok\\src.txt", path + u"f.txt", true); }},
          {"WriteNewFile", [&] { platform_->WriteNewFile(path + u"new.txt", Data(data), false); }},
          {"WriteNewFile replacing", [&] { platform_->WriteNewFile(path + u"f.txt", Data(data), true); }},
          {"WriteNewFile deeper", [&] { platform_->WriteNewFile(path + u"sub\\new.txt", Data(data), false); }},
      };
      for (const Op& op : ops) EXPECT_EQ(CodeOf(op.run), hr::PermissionDenied) << op.name;
      EXPECT_FALSE(files_->FileExists(path + u"f.txt"));
      EXPECT_EQ(Names(layout.target / "t2"), (std::vector<std::string>{"f.txt", "sub"}));
      EXPECT_EQ(Read(layout.target / "t2" / "f.txt"), "precious");
      EXPECT_TRUE(fs::is_empty(layout.target / "t2" / "sub"));
      EXPECT_EQ(Names(C("ok")), std::vector<std::string>{"src.txt"});
      EXPECT_EQ(Read(C("ok/src.txt")), "source");
    }
  }
}

// Folders found under their own spelling and, where that is missing, under
// another letter case; a new file takes the name as the path gives it.
void PosixFiles::CheckFoldersResolve() {
  fs::create_directories(C("Deep/Er"));
  Write(C("Deep/src.txt"), "source");
  files_->CopyFile(u"C:\\Deep\\src.txt", u"C:\\Deep\\Er\\Copy.Txt", false);
  EXPECT_EQ(Read(C("Deep/Er/Copy.Txt")), "source");
  EXPECT_TRUE(files_->FileExists(u"C:\\DEEP\\er\\copy.txt"));
  platform_->WriteNewFile(u"C:\\deep\\ER\\New.Txt", Data("new"), false);
  EXPECT_EQ(Names(C("Deep/Er")), (std::vector<std::string>{"Copy.Txt", "New.Txt"}));
  files_->MoveFile(u"c:\\deep\\er\\new.txt", u"C:\\DEEP\\Moved.txt", false);
  EXPECT_EQ(Names(C("Deep")), (std::vector<std::string>{"Er", "Moved.txt", "src.txt"}));
  files_->DeleteFile(u"C:\\deep\\moved.TXT", false);
  EXPECT_FALSE(fs::exists(C("Deep/Moved.txt")));
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\Deep\\src.txt", u"C:\\Deeper\\x.txt", false); }), hr::PathNotFound);
  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\Deep\\src.txt\\x", false); }), hr::PathNotFound);
}

TEST_F(PosixFiles, LinksAnywhereOnThePathAreRefused) { CheckLinksOnTheWay(); }

// Where the kernel has no openat2 (the call fails with ENOSYS, as a seccomp
// filter makes it here), the layer walks the path one component at a time
// with O_NOFOLLOW, to the same results.
TEST_F(PosixFiles, WithoutOpenat2TheWalkRefusesLinksAndResolvesFolders) {
  InChildWhere(SYS_openat2, ENOSYS, [&] {
    CheckLinksOnTheWay();
    CheckFoldersResolve();
  });
}

TEST_F(PosixFiles, FoldersResolveWithoutRegardToLetterCase) { CheckFoldersResolve(); }

// A name missing under its own spelling names the entry that matches it
// without regard to letter case: Windows finds "Case.TXT" as "case.txt".
TEST_F(PosixFiles, NamesMatchExistingEntriesWithoutRegardToLetterCase) {
  fs::create_directories(C("Box"));
  Write(C("Box/Case.TXT"), "first");
  Write(C("Box/\xC3\x84rger.txt"), "umlaut");  // Ärger.txt
  Write(C("src.txt"), "second");

  EXPECT_TRUE(files_->FileExists(u"C:\\box\\case.txt"));
  EXPECT_TRUE(files_->FileExists(u"C:\\BOX\\CASE.txt"));
  EXPECT_TRUE(files_->FileExists(u"C:\\box\\\u00E4RGER.TXT"));  // äRGER.TXT
  EXPECT_FALSE(files_->FileExists(u"C:\\box\\case.txt2"));

  // Existing under another spelling: refused without overwrite, replaced in
  // place with it; the folder keeps the one entry with its own name.
  EXPECT_EQ(CodeOf([&] { platform_->WriteNewFile(u"C:\\box\\case.txt", Data("x"), false); }), hr::FileAlreadyExists);
  EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\src.txt", u"C:\\Box\\CASE.txt", false); }), hr::FileAlreadyExists);
  EXPECT_EQ(CodeOf([&] { files_->MoveFile(u"C:\\src.txt", u"C:\\Box\\case.TXT", false); }), hr::FileAlreadyExists);
  EXPECT_EQ(Read(C("Box/Case.TXT")), "first");
  files_->CopyFile(u"C:\\SRC.TXT", u"C:\\box\\CASE.txt", true);
  EXPECT_EQ(Read(C("Box/Case.TXT")), "second");
  platform_->WriteNewFile(u"C:\\box\\cASE.txt", Data("third"), true);
  EXPECT_EQ(Read(C("Box/Case.TXT")), "third");
  files_->MoveFile(u"c:\\Src.Txt", u"C:\\box\\case.txt", true);
  EXPECT_EQ(Read(C("Box/Case.TXT")), "second");
  EXPECT_FALSE(fs::exists(C("src.txt")));
  EXPECT_EQ(Names(C("Box")), (std::vector<std::string>{"Case.TXT", "\xC3\x84rger.txt"}));

  // The source of a copy, and the file a delete removes.
  files_->CopyFile(u"C:\\BOX\\case.txt", u"D:\\copy.txt", false);
  EXPECT_EQ(Read(root_ / "d" / "copy.txt"), "second");
  files_->DeleteFile(u"C:\\box\\CASE.TXT", false);
  EXPECT_EQ(Names(C("Box")), std::vector<std::string>{"\xC3\x84rger.txt"});
  EXPECT_EQ(CodeOf([&] { files_->DeleteFile(u"C:\\box\\case.txt", false); }), hr::FileNotFound);

  // Two entries that differ only in case (Linux allows it): the exact
  // spelling wins, else the first in byte order.
  Write(C("Box/a.txt"), "lower");
  Write(C("Box/A.TXT"), "upper");
  files_->CopyFile(u"C:\\box\\a.txt", u"D:\\lower.txt", false);
  files_->CopyFile(u"C:\\box\\a.Txt", u"D:\\first.txt", false);
  EXPECT_EQ(Read(root_ / "d" / "lower.txt"), "lower");
  EXPECT_EQ(Read(root_ / "d" / "first.txt"), "upper");
  files_->DeleteFile(u"C:\\box\\a.txt", false);
  EXPECT_EQ(Read(C("Box/A.TXT")), "upper");
}

// The names of a folder are indexed once; changes by anyone else (here the
// test itself, with plain file calls) are seen at the next lookup.
TEST_F(PosixFiles, LetterCaseLookupSeesChangesMadeByOthers) {
  // `coarse`: changes are kept a clock tick apart from the lookup before
  // them, for a kernel whose folder change times are as coarse as its tick.
  auto check = [&](bool coarse) {
    // Each change by another is followed at once by one of this process's
    // own (the removal, through the layer, of a file it wrote before), which
    // must not hide it: without inotify the index takes the stamp after its
    // own change only where the stamp before it was the index's.
    auto change = [&](const std::function<void()>& make, bool own = true) {
      if (own) platform_->WriteNewFile(u"C:\\up\\own.txt", Data("o"), false);
      if (coarse) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      make();
      if (own) files_->DeleteFile(u"C:\\up\\own.txt", false);  // its own spelling: no lookup first
    };
    fs::create_directories(C("up"));
    Write(C("up/One.txt"), "1");
    EXPECT_TRUE(files_->FileExists(u"C:\\up\\one.txt"));  // builds the index
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\two.txt"));
    change([&] { Write(C("up/Two.txt"), "2"); });
    EXPECT_TRUE(files_->FileExists(u"C:\\up\\two.txt"));
    change([&] { fs::rename(C("up/Two.txt"), C("up/Three.txt")); });
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\TWO.txt"));
    EXPECT_TRUE(files_->FileExists(u"C:\\up\\THREE.txt"));
    change([&] { fs::remove(C("up/One.txt")); });
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\one.txt"));
    // The folder itself replaced by another of the same name in other letters.
    change(
        [&] {
          fs::remove_all(C("up"));
          fs::create_directories(C("UP"));
          Write(C("UP/Four.txt"), "4");
        },
        false);
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\three.txt"));
    EXPECT_TRUE(files_->FileExists(u"C:\\up\\four.txt"));
    fs::remove_all(C("UP"));
  };
  check(false);
  // Without inotify (its instance limit reached) the folder's change time
  // tells the index that it is out of date.
  InChildWhere(SYS_inotify_init1, EMFILE, [&] { check(true); });
}

// Once a held folder's names are indexed, a lookup of a destination asks the
// index, and a move that replaces nothing renames without a look at the
// destination first. Whatever others put there afterwards, under any
// spelling, is still found, and still refuses the move as it refuses a copy;
// what they remove is gone for both.
TEST_F(PosixFiles, DestinationsIndexedOnceStillSeeEveryChangeByOthers) {
  auto check = [&] {
    fs::create_directories(C("up"));
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\first.txt"));  // holds C:\up and indexes it
    Write(C("up/late.txt"), "late");
    Write(C("up/Other.TXT"), "other");
    fs::create_directories(C("up/folder"));
    fs::create_symlink(C("nowhere"), C("up/dangling"));
    struct Case {
      const char16_t* destination;
      bool exists;
      std::uint32_t code;
    };
    const Case cases[] = {
        {u"C:\\up\\late.txt", true, hr::FileAlreadyExists},
        {u"C:\\up\\other.txt", true, hr::FileAlreadyExists},
        {u"C:\\up\\folder", false, hr::PermissionDenied},
        {u"C:\\up\\dangling", false, hr::FileAlreadyExists},
    };
    Write(C("tmp"), "data");
    for (const Case& c : cases) {
      SCOPED_TRACE(ToUtf8(c.destination));
      EXPECT_EQ(files_->FileExists(c.destination), c.exists);
      EXPECT_EQ(CodeOf([&] { files_->MoveFile(u"C:\\tmp", c.destination, false); }), c.code);
      EXPECT_EQ(CodeOf([&] { files_->CopyFile(u"C:\\tmp", c.destination, false); }), c.code);
      EXPECT_EQ(Read(C("tmp")), "data");
    }
    EXPECT_EQ(Read(C("up/late.txt")), "late");
    EXPECT_EQ(Read(C("up/Other.TXT")), "other");
    EXPECT_TRUE(fs::is_symlink(C("up/dangling")));
    EXPECT_EQ(Entries(C("up")), 4);

    fs::remove(C("up/late.txt"));
    fs::remove(C("up/Other.TXT"));
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\late.txt"));
    EXPECT_FALSE(files_->FileExists(u"C:\\up\\OTHER.txt"));
    files_->MoveFile(u"C:\\tmp", u"C:\\up\\LATE.txt", false);
    EXPECT_EQ(Read(C("up/LATE.txt")), "data");
    EXPECT_TRUE(files_->FileExists(u"C:\\up\\late.TXT"));
    EXPECT_FALSE(fs::exists(C("tmp")));
    fs::remove_all(C("up"));
  };
  check();
  // Without inotify the folder's change time tells the index that others
  // changed it, and the file system answers each lookup itself.
  InChildWhere(SYS_inotify_init1, EMFILE, [&] {
    files_ = platform_->CreateFileSystem();
    check();
  });
}

// Drive roots are held open across operations; a drive's folder removed and
// made anew is found again by its path.
TEST_F(PosixFiles, DriveFolderMadeAnewIsFoundAgain) {
  platform_->WriteNewFile(u"C:\\up\\a.txt", Data("a"), false);
  fs::remove_all(root_ / "c");
  fs::create_directories(C("up"));
  platform_->WriteNewFile(u"C:\\up\\b.txt", Data("b"), false);
  platform_->WriteNewFile(u"C:\\c.txt", Data("c"), false);
  EXPECT_EQ(Names(C("up")), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(files_->FileExists(u"C:\\C.TXT"));
}

// Pages on several threads create, find and remove files in one folder at
// once; every lookup sees every other thread's files.
TEST_F(PosixFiles, LetterCaseLookupFromManyThreads) {
  Write(C("up/Seed.txt"), "s");
  ASSERT_TRUE(files_->FileExists(u"C:\\up\\seed.TXT"));
  constexpr int kThreads = 8, kFiles = 200;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto files = platform_->CreateFileSystem();
      for (int i = 0; i < kFiles; ++i) {
        const Text name = u"C:\\up\\File" + FromUtf8(std::to_string(t) + "_" + std::to_string(i)) + u".Bin";
        platform_->WriteNewFile(name, Data("x"), false);
        Text other = name;
        std::transform(other.begin(), other.end(), other.begin(),
                       [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
        if (!files->FileExists(other)) ++wrong[t];
        if (CodeOf([&] { platform_->WriteNewFile(other, Data("y"), false); }) != hr::FileAlreadyExists) ++wrong[t];
        if (i % 2 == 0) files->DeleteFile(other, false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(Entries(C("up")), 1 + kThreads * kFiles / 2);
}

// Eight threads create one name in eight spellings at once, without
// replacing, by each road that creates a final name (a new file, a copy, a
// move): as on Windows exactly one of them is saved, round after round, with
// inotify and without it.
TEST_F(PosixFiles, OneOfConcurrentCaseVariantsIsCreated) {
  constexpr int kThreads = 8, kRounds = 20;
  const char* const spellings[kThreads] = {"race.txt", "RACE.txt", "Race.txt", "rACE.txt",
                                           "race.TXT", "RACE.TXT", "RaCe.TxT", "rAcE.tXt"};
  auto check = [&] {
    fs::create_directories(C("src"));
    for (int t = 0; t < kThreads; ++t) Write(C("src/" + std::to_string(t)), std::to_string(t));
    for (const char* road : {"write", "copy", "move"}) {
      for (int round = 0; round < kRounds; ++round) {
        fs::remove_all(C("up"));
        fs::create_directories(C("up"));
        ASSERT_FALSE(files_->FileExists(u"C:\\up\\race.txt"));  // indexes the folder
        std::vector<std::uint32_t> codes(kThreads, 0);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            auto files = platform_->CreateFileSystem();
            const Text source = u"C:\\src\\" + FromUtf8(std::to_string(t));
            const Text destination = u"C:\\up\\" + FromUtf8(spellings[t]);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            codes[t] = CodeOf([&] {
              if (road == std::string_view("write")) platform_->WriteNewFile(destination, Data("w"), false);
              if (road == std::string_view("copy")) files->CopyFile(source, destination, false);
              if (road == std::string_view("move")) files->MoveFile(source, destination, false);
            });
          });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(Names(C("up")).size(), 1u) << road << " round " << round;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0u), 1) << road << " round " << round;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), hr::FileAlreadyExists), kThreads - 1) << road;
        if (road == std::string_view("move")) {
          // The one moved is back for the next round.
          for (int t = 0; t < kThreads; ++t) {
            if (codes[t] == 0) fs::rename(C("up") / Names(C("up"))[0], C("src/" + std::to_string(t)));
          }
        }
      }
    }
  };
  check();
  InChildWhere(SYS_inotify_init1, EMFILE, check);
}

TEST_F(PosixFiles, FileOutputPieceByPiece) {
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  auto read_all = [](Spool& spool) {
    std::string out(spool.size(), '\0');
    spool.Read(0, std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
  };
  // The create is WriteNewFile's: anything at the path fails it without
  // replace, and with replace a link or a folder still does.
  Write(C("up/a.bin"), "earlier");
  fs::create_symlink(C("up/a.bin"), C("up/link.bin"));
  const std::pair<const char16_t*, std::uint32_t> refused[] = {{u"C:\\up\\a.bin", hr::FileAlreadyExists},
                                                               {u"C:\\up\\link.bin", hr::FileAlreadyExists},
                                                               {u"C:\\up", hr::FileAlreadyExists},
                                                               {u"C:\\missing\\x", hr::PathNotFound},
                                                               {u"C:\\up\\nul", hr::BadFileName}};
  for (const auto& [path, code] : refused) {
    EXPECT_EQ(CodeOf([&] { platform_->CreateNewFile(path, false); }), code) << ToUtf8(path);
  }
  EXPECT_EQ(CodeOf([&] { platform_->CreateNewFile(u"C:\\up\\link.bin", true); }), hr::PermissionDenied);
  EXPECT_EQ(Read(C("up/a.bin")), "earlier");

  // Written in pieces and closed: the file holds them all, and so does the
  // spool of its contents after the file is gone.
  auto out = platform_->CreateNewFile(u"C:\\up\\b.bin", false);
  out->Write(bytes("one,"));
  const std::shared_ptr<Spool> contents = out->Contents();
  out->Write(bytes(std::string("two\0", 4)));
  out->Write({});
  out->Close();
  EXPECT_EQ(Read(C("up/b.bin")), std::string("one,two\0", 8));
  fs::remove(C("up/b.bin"));
  EXPECT_EQ(read_all(*contents), std::string("one,two\0", 8));

  // Abandoned: the name is gone, the contents stay and may grow without it.
  out = platform_->CreateNewFile(u"C:\\up\\c.bin", false);
  out->Write(bytes("kept"));
  auto kept = out->Contents();
  out->Abandon();
  EXPECT_FALSE(fs::exists(C("up/c.bin")));
  kept->Append(bytes(" and more"));
  EXPECT_EQ(read_all(*kept), "kept and more");
  EXPECT_EQ(CodeOf([&] { out->Write(bytes("x")); }), hr::InvalidCall);
  EXPECT_EQ(Entries(C("up")), 2);  // a.bin, link.bin and nothing else

  // An output dropped without Close is abandoned.
  platform_->CreateNewFile(u"C:\\up\\d.bin", false)->Write(bytes("x"));
  EXPECT_FALSE(fs::exists(C("up/d.bin")));

  // A read past what is held fails.
  std::string two(2, '\0');
  EXPECT_EQ(CodeOf([&] { kept->Read(12, std::span<unsigned char>(reinterpret_cast<unsigned char*>(two.data()), 2)); }),
            hr::DeviceIO);
}

// A failed write removes the partial file; the contents hold what the
// writes before it wrote. "Full" is a file-size limit, as in the fault tests.
TEST_F(PosixFiles, FileOutputWriteFails) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{6, 6};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string piece = "abcd";
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    auto out = platform_->CreateNewFile(u"C:\\up\\full.bin", false);
    auto contents = out->Contents();
    out->Write(data);
    const std::uint32_t code = CodeOf([&] { out->Write(data); });
    std::string held(contents->size(), '\0');
    contents->Read(0, std::span<unsigned char>(reinterpret_cast<unsigned char*>(held.data()), held.size()));
    const bool ok = code == hr::DiskFull && !fs::exists(C("up/full.bin")) && held == "abcd" &&
                    CodeOf([&] { out->Close(); }) == hr::InvalidCall;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PosixFiles, SpoolIsAnonymous) {
  Settings settings = platform_->settings();
  settings.spool_folder = C("up");
  PosixPlatform platform(settings);
  auto spool = platform.CreateSpool();
  const std::string data(100000, 'z');
  spool->Append(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
  spool->Append(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("!"), 1));
  EXPECT_EQ(spool->size(), 100001u);
  std::string tail(3, '\0');
  spool->Read(99998, std::span<unsigned char>(reinterpret_cast<unsigned char*>(tail.data()), 3));
  EXPECT_EQ(tail, "zz!");
  EXPECT_EQ(Entries(C("up")), 0);  // nothing with a name

  settings.spool_folder = C("missing");
  EXPECT_EQ(CodeOf([&] { PosixPlatform(settings).CreateSpool(); }), hr::PathNotFound);
}

TEST(PosixErrno, MapsToRuntimeCodes) {
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOSPC, hr::DiskFull},
      {EDQUOT, hr::DiskFull},
      {EACCES, hr::PermissionDenied},
      {EPERM, hr::PermissionDenied},
      {EROFS, hr::PermissionDenied},
      {ELOOP, hr::PermissionDenied},
      {EISDIR, hr::PermissionDenied},
      {EBUSY, hr::PermissionDenied},
      {EEXIST, hr::FileAlreadyExists},
      {ENOTDIR, hr::PathNotFound},
      {ENOENT, hr::FileNotFound},
      {ENAMETOOLONG, hr::BadFileName},
      {EIO, hr::DeviceIO},
      {ENOMEM, hr::OutOfMemory},
      {EMFILE, hr::PathFileAccess},
  };
  for (auto [error, code] : cases) EXPECT_EQ(CodeOfErrno(error), code) << error;
}

}  // namespace
}  // namespace pallun::posix
