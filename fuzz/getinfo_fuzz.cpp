// GetInfo over the fuzz input as the request body, on the Linux platform with
// drive C: mapped to a scratch folder of this process, then every query, SaveAll
// and OnEndPage. Two objects per input: one without acceptance checks and one
// with an extension list and a small size limit, so both the accepted and the
// refused paths run. A crash, a sanitizer report, an exception other than a
// Failure from an unguarded member, or anything written outside the temporary
// and destination folders is a fault. (A temporary file may stay behind: a body
// cut off after a written file leaves it, and OnEndPage fails on the rows that
// were never made.) Each page runs twice, on the whole body and on the body
// handed out in pieces of random lengths (GetInfo's streaming road), and the
// two must see the same: every result, the error log, the files on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "component/upload.h"
#include "fuzz/scratch_drive.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"

namespace fs = std::filesystem;
using namespace pallun;

namespace {

std::unique_ptr<posix::PosixPlatform> g_platform;

// A Request that hands the body out in pieces of varying lengths (1 to 64
// bytes, from a generator seeded by the body), so GetInfo takes its
// streaming road.
class PieceRequest final : public RequestObject {
 public:
  PieceRequest(Bytes body, std::uint64_t seed) : body_(std::move(body)), state_(seed | 1) {}
  std::int32_t TotalBytes() override { return static_cast<std::int32_t>(body_.size()); }
  Bytes BinaryRead(std::int32_t& count) override {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), body_.size() - at_);
    count = static_cast<std::int32_t>(n);
    Bytes piece = body_.Sub(at_, n);
    at_ += n;
    return piece;
  }
  Bytes ReadPiece(std::int32_t most) override {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    std::int32_t count = std::min<std::int32_t>(most, static_cast<std::int32_t>(1 + state_ % 64));
    return BinaryRead(count);
  }

 private:
  Bytes body_;
  std::size_t at_ = 0;
  std::uint64_t state_;
};

// What a page saw, as text: every result, the error log and the files on disk.
class Transcript {
 public:
  void Add(const Text& text) {
    out_ += posix::ToUtf8(text);
    out_ += '\n';
  }
  void Add(std::int64_t number) { out_ += std::to_string(number) + '\n'; }
  void Add(const Value& value) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
      out_.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      out_ += '\n';
    } else if (const auto* text = std::get_if<Text>(&value)) {
      Add(*text);
    } else {
      out_ += "other value\n";
    }
  }
  // Unguarded members may hand a Failure to the page; that is their contract.
  template <class F>
  void Unguarded(F&& f) {
    try {
      f();
    } catch (const Failure& failure) {
      out_ += "failure " + std::to_string(failure.code()) + '\n';
    }
  }
  void Files() {
    for (const char* folder : {"temp", "up"}) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(fuzzing::ScratchDrive::Drive() / folder)) {
        std::string line = entry.path().filename().string() + "=";
        std::error_code ignored;
        line += std::to_string(entry.file_size(ignored));
        names.push_back(std::move(line));
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) out_ += name + ' ';
      out_ += '\n';
    }
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

std::string RunPage(const std::shared_ptr<RequestObject>& request, bool checks) {
  auto context = std::make_shared<host::PageContext>(request, std::make_shared<host::FixedSession>(u"123456789"));
  Transcript seen;
  upload object(*g_platform);
  object.OnStartPage(context);
  if (checks) {
    object.AllowExts(u"jpg,txt,gif");
    object.MaxSize(16);
  }
  object.TempPath(u"C:\\temp");
  object.UpTo(u"C:\\up");
  object.GetInfo();
  seen.Files();

  seen.Unguarded([&] { seen.Add(object.Files()); });
  const std::int32_t fields = object.Fields();
  seen.Add(fields);
  for (std::int32_t i = 0; i <= fields + 1 && i < 64; ++i) {
    Text name;
    seen.Unguarded([&] { name = object.FieldName(Value(i)); });
    seen.Unguarded([&] { seen.Add(object.FileName(name)); });
    seen.Add(object.FileSize(name));
    seen.Add(object.FileExt(name));
    seen.Add(object.Request(name));
  }
  seen.Add(object.SaveAll(false));
  seen.Add(object.SaveAll(true));
  seen.Files();
  seen.Unguarded([&] { seen.Add(object.Errors()); });
  seen.Unguarded([&] { seen.Add(object.CurrError()); });
  seen.Unguarded([&] { object.OnEndPage(); });
  seen.Files();
  return seen.text();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::ScratchDrive::Make("pallun-fuzz");
  posix::Settings settings;
  settings.drives['C'] = fuzzing::ScratchDrive::Drive();
  g_platform = std::make_unique<posix::PosixPlatform>(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body shares nothing with libFuzzer's buffer, as a real request would.
  const Bytes body = Bytes::Copy(std::span<const unsigned char>(data, size));
  std::uint64_t seed = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001b3ull;
  for (bool checks : {false, true}) {
    // The whole body, then the same body in pieces: the page must see the same.
    std::string seen[2];
    for (int road = 0; road < 2; ++road) {
      std::shared_ptr<RequestObject> request;
      if (road == 0) {
        request = std::make_shared<host::BodyRequest>(body);
      } else {
        request = std::make_shared<PieceRequest>(body, seed);
      }
      seen[road] = RunPage(request, checks);
      fuzzing::ScratchDrive::CheckContained();
      fuzzing::ScratchDrive::EmptyFolders();
    }
    if (seen[0] != seen[1]) {
      std::fprintf(stderr,
                   "the body in pieces gave another page than the whole body:\n--- whole\n%s\n--- in pieces\n%s\n",
                   seen[0].c_str(), seen[1].c_str());
      std::abort();
    }
  }
  return 0;
}
