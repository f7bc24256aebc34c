// GetInfo over the fuzz input as the request body, on the Linux platform with
// drive C: mapped to a scratch folder of this process, then every query, SaveAll
// and OnEndPage. Two objects per input: one without acceptance checks and one
// with an extension list and a small size limit, so both the accepted and the
// refused paths run. A crash, a sanitizer report, an exception other than a
// Failure from an unguarded member, or anything written outside the temporary
// and destination folders is a fault. (A temporary file may stay behind: a body
// cut off after a written file leaves it, and OnEndPage fails on the rows that
// were never made.)
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "component/upload.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"

namespace fs = std::filesystem;
using namespace pallun;

namespace {

fs::path g_scratch;
std::unique_ptr<posix::PosixPlatform> g_platform;

void RemoveScratch() {
  std::error_code ignored;
  if (!g_scratch.empty()) fs::remove_all(g_scratch, ignored);
}

void EmptyFolder(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
}

// Only C:\temp and C:\up exist in the scratch folder, and they hold plain files.
void CheckContained() {
  auto fault = [](const fs::path& path) {
    std::fprintf(stderr, "written outside the temporary and destination folders: %s\n", path.c_str());
    std::abort();
  };
  for (const auto& entry : fs::directory_iterator(g_scratch))
    if (entry.path() != g_scratch / "C") fault(entry.path());
  for (const auto& entry : fs::directory_iterator(g_scratch / "C")) {
    const fs::path& p = entry.path();
    if (p != g_scratch / "C" / "temp" && p != g_scratch / "C" / "up") fault(p);
    for (const auto& file : fs::directory_iterator(p))
      if (!file.is_regular_file() || file.is_symlink()) fault(file.path());
  }
}

// Unguarded members may hand a Failure to the page; that is their contract.
template <class F>
void Unguarded(F&& f) {
  try {
    f();
  } catch (const Failure&) {
  }
}

void RunPage(const Bytes& body, bool checks) {
  auto request = std::make_shared<host::BodyRequest>(body);
  auto context = std::make_shared<host::PageContext>(request, std::make_shared<host::FixedSession>(u"123456789"));
  upload object(*g_platform);
  object.OnStartPage(context);
  if (checks) {
    object.AllowExts(u"jpg,txt,gif");
    object.MaxSize(16);
  }
  object.TempPath(u"C:\\temp");
  object.UpTo(u"C:\\up");
  object.GetInfo();

  Unguarded([&] { (void)object.Files(); });
  const std::int32_t fields = object.Fields();
  for (std::int32_t i = 0; i <= fields + 1 && i < 64; ++i) {
    Text name;
    Unguarded([&] { name = object.FieldName(Value(i)); });
    Unguarded([&] { (void)object.FileName(name); });
    (void)object.FileSize(name);
    (void)object.FileExt(name);
    (void)object.Request(name);
  }
  (void)object.SaveAll(false);
  (void)object.SaveAll(true);
  Unguarded([&] { (void)object.Errors(); });
  Unguarded([&] { (void)object.CurrError(); });
  Unguarded([&] { object.OnEndPage(); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "pallun-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_scratch = pattern;
  fs::create_directories(g_scratch / "C" / "temp");
  fs::create_directories(g_scratch / "C" / "up");
  std::atexit(RemoveScratch);
  posix::Settings settings;
  settings.drives['C'] = g_scratch / "C";
  g_platform = std::make_unique<posix::PosixPlatform>(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body shares nothing with libFuzzer's buffer, as a real request would.
  const Bytes body = Bytes::Copy(std::span<const unsigned char>(data, size));
  for (bool checks : {false, true}) {
    RunPage(body, checks);
    CheckContained();
    EmptyFolder(g_scratch / "C" / "up");
    EmptyFolder(g_scratch / "C" / "temp");
  }
  return 0;
}
