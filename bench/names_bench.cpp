// The Linux layer's file operations in a folder that already holds many
// files, as the temporary folder of a busy host does: a new name (file output
// and removal, the road of every temporary file), an existing name under its
// own spelling, the same name in other letters (found through the folder's
// name index), and a missing name. Beside them the plain system calls that do
// the same without the layer. The times must not grow with the number of files
// in the folder: no operation scans it; only the first lookup, before the
// timing, builds its index.
//
// BENCH_NAMES_DIR puts the scratch folder elsewhere (default: the system's
// temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

BENCHMARK(NewName)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(NewNamePlain)->Arg(0)->Arg(100000);
BENCHMARK(ExactName)->Arg(1)->Arg(100000);
BENCHMARK(OtherCase)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(MissingName)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(LookupPlain)->Arg(1)->Arg(100000);

BENCHMARK_MAIN();
