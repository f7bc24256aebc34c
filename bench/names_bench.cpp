// The Linux layer's file operations in a folder that already holds many
// files, as the temporary folder of a busy host does: a new name (file output
// and removal, the road of every temporary file), an existing name under its
// own spelling, the same name in other letters (found through the folder's
// name index), and a missing name. Beside them the plain system calls that do
// the same without the layer. The times must not grow with the number of files
// in the folder: no operation scans it; only the first lookup, before the
// timing, builds its index.
//
// SaveUpload is the road of one upload's file into an upload folder of many
// files (the temporary file written, the check that the destination is free,
// the move into place), with inotify and, as SaveUploadNoWatch, without it
// (in a child process whose inotify_init1 fails with EMFILE, as when the
// user's instances are used up): this process's own changes must not make it
// scan the folder either way.
//
// BENCH_NAMES_DIR puts the scratch folder elsewhere (default: the system's
// temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/posix/posix_platform.h"

namespace {

namespace fs = std::filesystem;

// A drive C over a scratch folder whose "temp" holds `count` files named as
// temporary files are ("file000042" and a session number).
class Folder {
 public:
  explicit Folder(long count) {
    const char* base = std::getenv("BENCH_NAMES_DIR");
    std::string pattern = (fs::path(base ? base : fs::temp_directory_path().c_str()) / "pallun-names-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "temp");
    for (long i = 0; i < count; ++i) std::ofstream(root_ / "temp" / Name(i)) << 'x';
    pallun::posix::Settings settings;
    settings.drives = {{'C', root_}};
    platform_ = std::make_unique<pallun::posix::PosixPlatform>(settings);
    files_ = platform_->CreateFileSystem();
    // The first lookup of a missing name indexes the folder.
    files_->FileExists(u"C:\\temp\\NOT-THERE");
  }
  ~Folder() {
    files_.reset();
    platform_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string Name(long i) {
    char name[40];
    std::snprintf(name, sizeof name, "file%06ld123456789", i);
    return name;
  }
  static pallun::Text Windows(const std::string& name) { return u"C:\\temp\\" + pallun::posix::FromUtf8(name); }

  fs::path root_;
  std::unique_ptr<pallun::posix::PosixPlatform> platform_;
  std::shared_ptr<pallun::FileSystem> files_;
};

void NewName(benchmark::State& state) {
  Folder folder(state.range(0));
  const unsigned char byte = 'x';
  const pallun::Text path = Folder::Windows("new-file123456789");
  for (auto _ : state) {
    folder.platform_->WriteNewFile(path, {&byte, 1}, false);
    folder.files_->DeleteFile(path, true);
  }
}

void NewNamePlain(benchmark::State& state) {
  Folder folder(state.range(0));
  const unsigned char byte = 'x';
  const std::string path = (folder.root_ / "temp" / "new-file123456789").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, &byte, 1) != 1 || ::close(fd) != 0 || ::unlink(path.c_str()) != 0) std::abort();
  }
}

void Lookup(benchmark::State& state, const pallun::Text& name) {
  Folder folder(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(folder.files_->FileExists(name));
}

void ExactName(benchmark::State& state) { Lookup(state, Folder::Windows(Folder::Name(0))); }
void OtherCase(benchmark::State& state) { Lookup(state, u"C:\\TEMP\\FILE000000123456789"); }
void MissingName(benchmark::State& state) { Lookup(state, Folder::Windows("missing123456789")); }

void LookupPlain(benchmark::State& state) {
  Folder folder(state.range(0));
  const std::string path = (folder.root_ / "temp" / Folder::Name(0)).string();
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
}

// A drive C whose "up" holds `count` files, and an empty "temp".
class UploadFolder {
 public:
  explicit UploadFolder(long count) : folder_(0) {
    fs::create_directories(folder_.root_ / "up");
    for (long i = 0; i < count; ++i) std::ofstream(folder_.root_ / "up" / Folder::Name(i)) << 'x';
    folder_.files_->FileExists(u"C:\\up\\NOT-THERE");
  }
  // One upload's file, saved as "upload-N".
  void Save(long n) {
    const unsigned char byte = 'x';
    const pallun::Text temp = u"C:\\temp\\upload123456789.tmp";
    const pallun::Text destination = u"C:\\up\\upload-" + pallun::posix::FromUtf8(std::to_string(n));
    folder_.platform_->WriteNewFile(temp, {&byte, 1}, false);
    if (folder_.files_->FileExists(destination)) std::abort();
    folder_.files_->MoveFile(temp, destination, false);
  }

 private:
  Folder folder_;
};

void SaveUpload(benchmark::State& state) {
  UploadFolder folder(state.range(0));
  long n = 0;
  for (auto _ : state) folder.Save(n++);
}

// In a child without inotify: each iteration asks the child for one save
// over a pipe and takes the time the child measured.
void SaveUploadNoWatch(benchmark::State& state) {
  int ask[2], answer[2];
  if (::pipe(ask) != 0 || ::pipe(answer) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(SYS_inotify_init1), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      std::_Exit(3);
    }
    ::close(ask[1]);
    ::close(answer[0]);
    {
      UploadFolder folder(state.range(0));
      char command = 0;
      for (long n = 0; ::read(ask[0], &command, 1) == 1 && command == 's'; ++n) {
        const auto start = std::chrono::steady_clock::now();
        folder.Save(n);
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (::write(answer[1], &ns, sizeof ns) != sizeof ns) break;
      }
    }
    std::_Exit(0);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  for (auto _ : state) {
    std::int64_t ns = 0;
    if (::write(ask[1], "s", 1) != 1 || ::read(answer[0], &ns, sizeof ns) != sizeof ns) {
      state.SkipWithError("the child without inotify failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  ::close(ask[1]);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

BENCHMARK(SaveUpload)->Arg(0)->Arg(50000);
BENCHMARK(SaveUploadNoWatch)->Arg(0)->Arg(50000)->UseManualTime();
BENCHMARK(NewName)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(NewNamePlain)->Arg(0)->Arg(100000);
BENCHMARK(ExactName)->Arg(1)->Arg(100000);
BENCHMARK(OtherCase)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(MissingName)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(LookupPlain)->Arg(1)->Arg(100000);

BENCHMARK_MAIN();
