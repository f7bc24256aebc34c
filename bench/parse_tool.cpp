// pallun_parse_bench: the process-model measurements of the benchmark script.
//
//   pallun_parse_bench generate WORKLOAD OUT [--scale X]
//       writes the workload's body (A to G, E-normal, F-normal: see
//       bench/workloads.h) to OUT and prints its shape as JSON.
//   pallun_parse_bench measure --body FILE [--dir DIR]... [--repeat N]
//                              [--warmup N] [--lookup NAME]
//       loads the body into memory first, then times, each N times:
//       - the machine's limits: a memmem scan for every delimiter (CR LF "--"
//         boundary), a memcpy of the body into a buffer already touched;
//       - GetInfo with every file refused (AllowExts matches no extension):
//         the parse alone, after a few untimed runs (--warmup, default 5;
//         the first one is reported on its own); with --lookup, each timed
//         run is GetInfo then one Request of field NAME, which builds the
//         field-name index;
//       - for each DIR (a folder on the file system to measure, mapped as
//         drive C): plain write() of the body into a new file there; plain
//         write() of the same bytes cut into as many new files as the body
//         has file parts (open with O_CREAT | O_TRUNC, one write, close each);
//         GetInfo with the files accepted (temporary files written there),
//         SaveAll, and Save of each file field.
//       Prints one JSON object: every run's seconds, the best and the median.
//
// The page's own objects are the Linux host's (the body served from memory,
// a fixed session), so only the component's work is inside the timed region.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/workloads.h"
#include "component/upload.h"
#include "host/page_context.h"
#include "parse/scanner.h"
#include "platform/posix/posix_platform.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Runs of one measurement: every sample, the best and the median.
struct Samples {
  std::vector<double> runs;
  void Add(double s) { runs.push_back(s); }
  json ToJson() const {
    if (runs.empty()) return nullptr;
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return {{"runs", runs}, {"best", sorted.front()}, {"median", median}};
  }
};

template <class F>
double Time(F&& f) {
  const auto from = Clock::now();
  f();
  return Seconds(from, Clock::now());
}

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "pallun_parse_bench: " << message << "\n";
  std::exit(2);
}

pallun::Bytes LoadBody(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) Die("cannot read " + path);
  auto data = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data->size()) {
    ssize_t got = ::read(fd, data->data() + done, data->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Die("short read of " + path);
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  return pallun::Bytes(std::shared_ptr<const void>(data, bytes), bytes, data->size());
}

// Flushes a folder's file system so that each run starts without the last
// run's dirty pages being written back underneath it.
void SyncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

void WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Die(std::string("write failed: ") + strerror(errno));
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void ResetFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

std::size_t FilesIn(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file();
  return n;
}

// One page over the body: OnStartPage and the settings, ready for GetInfo.
struct Page {
  std::shared_ptr<pallun::host::PageContext> context;
  std::unique_ptr<pallun::upload> up;

  Page(pallun::Platform& platform, const pallun::Bytes& body, bool accept_files) {
    auto request = std::make_shared<pallun::host::BodyRequest>(body);
    context = std::make_shared<pallun::host::PageContext>(request,
                                                          std::make_shared<pallun::host::FixedSession>(u"123456789"));
    up = std::make_unique<pallun::upload>(platform);
    up->OnStartPage(context);
    // An empty list allows every extension; a list whose only entry no file
    // name carries refuses every file before anything is written.
    up->AllowExts(accept_files ? u"" : u"no-such-extension");
    up->MaxSize(INT32_MAX);
    up->TempPath(u"C:\\temp");
    up->UpTo(u"C:\\up");
  }
  ~Page() {
    try {
      up->OnEndPage();
    } catch (const pallun::Failure&) {
      // The run already failed the checks that follow GetInfo.
    }
  }

  std::vector<pallun::Text> FileFields() {
    std::vector<pallun::Text> names;
    for (std::int32_t i = 0; i < up->Fields(); ++i) {
      pallun::Text name = up->FieldName(pallun::Value(i));
      if (up->FileName(name) != u"NonFile") names.push_back(std::move(name));
    }
    return names;
  }
};

std::string Utf8(const pallun::Text& text) { return pallun::posix::ToUtf8(text); }

int Generate(int argc, char** argv) {
  if (argc < 4) Die("usage: generate WORKLOAD OUT [--scale X]");
  double scale = 1.0;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--scale") scale = std::stod(argv[i + 1]);
  }
  const pallun::bench::Workload w = pallun::bench::ByName(argv[2], scale);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(w.body.data(), static_cast<std::streamsize>(w.body.size()));
  out.close();
  if (!out) Die(std::string("cannot write ") + argv[3]);
  json shape = {{"workload", argv[2]}, {"bytes", w.body.size()},     {"boundary", w.boundary},
                {"parts", w.parts},    {"file_parts", w.file_parts}, {"file_bytes", w.file_bytes}};
  std::cout << shape.dump() << "\n";
  return 0;
}

int Measure(int argc, char** argv) {
  std::string body_path;
  std::vector<fs::path> dirs;
  int repeat = 5;
  int warm_up = 5;
  std::string lookup;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Die("missing value after " + arg);
    if (arg == "--body")
      body_path = argv[++i];
    else if (arg == "--dir")
      dirs.emplace_back(argv[++i]);
    else if (arg == "--repeat")
      repeat = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--warmup")
      warm_up = std::max(0, std::stoi(argv[++i]));
    else if (arg == "--lookup")
      lookup = argv[++i];
    else
      Die("unknown option " + arg);
  }
  if (body_path.empty()) Die("--body is required");

  const pallun::Bytes body = LoadBody(body_path);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::size_t eol = text.find("\r\n");
  if (text.substr(0, 2) != "--" || eol == std::string_view::npos) Die("the body does not start with a boundary line");
  const std::string boundary(text.substr(2, eol - 2));

  json result = {{"body", body_path}, {"bytes", body.size()}, {"boundary", boundary}, {"repeat", repeat}};

  // The machine's limits, in the same process over the same bytes.
  Samples memmem_runs, memcpy_runs;
  std::size_t delimiters = 0;
  std::unique_ptr<char[]> copy(new char[body.size() + 1]);
  memset(copy.get(), 1, body.size() + 1);  // touch every page first: memcpy alone is timed
  for (int r = 0; r < repeat; ++r) {
    memmem_runs.Add(Time([&] { delimiters = pallun::bench::CountDelimiters(text, boundary); }));
    memcpy_runs.Add(Time([&] { memcpy(copy.get(), body.data(), body.size()); }));
    if (copy[body.size() / 2] != static_cast<char>(body.data()[body.size() / 2])) Die("memcpy was optimised away");
  }
  copy.reset();
  result["delimiters"] = delimiters;
  {
    // The scanner alone, over the whole body at once and fed in 64 KiB
    // chunks as the streaming road feeds it; its sink only counts.
    struct Counting final : pallun::ScanSink {
      std::size_t parts = 0, bytes = 0;
      void PartBegin() override { ++parts; }
      void PartHeader(const pallun::ScannedHeader&) override {}
      void PartData(pallun::ByteSpan piece) override { bytes += piece.size(); }
      void PartEnd() override {}
      void PartFailed(pallun::ScanStage) override {}
    };
    constexpr std::size_t kChunk = 64 * 1024;
    Samples whole_runs, chunk_runs;
    std::size_t whole_bytes = 0, chunk_bytes = 0;
    // As GetInfo's roads hold: up to 1 MiB between chunks, and a delimiter of up to 1 MiB.
    pallun::Scanner::Options options;
    options.max_held = pallun::Scanner::kGetInfoHeld;
    for (int r = 0; r < repeat; ++r) {
      Counting whole;
      whole_runs.Add(Time([&] { pallun::Scanner(whole, options).FeedLast(body.span()); }));
      Counting chunks;
      chunk_runs.Add(Time([&] {
        pallun::Scanner scanner(chunks, options);
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
          scanner.Feed(body.span().subspan(at, std::min(kChunk, body.size() - at)));
        }
        scanner.Finish();
      }));
      whole_bytes = whole.bytes;
      chunk_bytes = chunks.bytes;
    }
    // A header or boundary line longer than the scanner holds between chunks
    // (the hostile workloads' long boundary) fails the chunked scan early.
    result["scan_chunks_same"] = whole_bytes == chunk_bytes;
    result["scan_whole"] = whole_runs.ToJson();
    result["scan_chunks_64k"] = chunk_runs.ToJson();
  }
  result["memmem"] = memmem_runs.ToJson();
  result["memcpy"] = memcpy_runs.ToJson();

  // The parse alone: every file refused, so nothing is written.
  {
    const fs::path root = (dirs.empty() ? fs::temp_directory_path() : dirs.front()) / "refused";
    ResetFolder(root / "C" / "temp");
    pallun::posix::Settings settings;
    settings.drives['C'] = root / "C";
    pallun::posix::PosixPlatform platform(settings);
    // The first runs in a fresh process pay for growing the heap: glibc hands
    // freed memory back to the kernel until its thresholds adapt, and the next
    // run faults it in again. A long-running host (pallun serve) runs warm,
    // so the first run is reported on its own and `warm_up` runs go untimed.
    const pallun::Text lookup_name(lookup.begin(), lookup.end());
    Samples parse;
    double first_run = 0;
    std::int32_t fields = 0;
    bool found = true;
    for (int r = 0; r < warm_up + repeat; ++r) {
      Page page(platform, body, false);
      pallun::Value value;
      const double s = Time([&] {
        page.up->GetInfo();
        if (!lookup.empty()) value = page.up->Request(lookup_name);
      });
      if (r == 0) first_run = s;
      if (r >= warm_up) parse.Add(s);
      fields = page.up->Fields();
      found = found && (lookup.empty() || std::holds_alternative<pallun::Text>(value));
    }
    if (!found) Die("Request found no text field named " + lookup);
    result["fields"] = fields;
    result["lookup"] = lookup;
    result["parse_refused"] = parse.ToJson();
    result["parse_refused_first_run"] = first_run;
    fs::remove_all(root);
  }

  json per_dir = json::array();
  for (const fs::path& dir : dirs) {
    const fs::path root = dir / "accepted";
    const fs::path drive = root / "C";
    ResetFolder(drive / "temp");
    ResetFolder(drive / "up");
    pallun::posix::Settings settings;
    settings.drives['C'] = drive;
    pallun::posix::PosixPlatform platform(settings);

    Samples write_runs, write_files_runs, accepted, save_all, save;
    std::size_t files = 0;
    for (int r = 0; r < repeat; ++r) {
      // Plain write() of the body into a new file on the same file system.
      const fs::path plain = root / "write.bin";
      fs::remove(plain);
      SyncFolder(root);
      write_runs.Add(Time([&] {
        int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) Die("cannot create " + plain.string());
        WriteAll(fd, body.data(), body.size());
        if (::close(fd) != 0) Die("close failed");
      }));
      fs::remove(plain);
      SyncFolder(root);

      // GetInfo with the files accepted, then SaveAll (the temporary files stay).
      {
        Page page(platform, body, true);
        accepted.Add(Time([&] { page.up->GetInfo(); }));
        if (!page.up->Errors().empty()) Die("GetInfo recorded messages: " + Utf8(page.up->Errors()));
        files = page.FileFields().size();
        if (files > 0) {
          SyncFolder(root);
          bool ok = false;
          save_all.Add(Time([&] { ok = page.up->SaveAll(false); }));
          if (!ok || FilesIn(drive / "up") != files) Die("SaveAll did not save every file: " + Utf8(page.up->Errors()));
        }
      }
      ResetFolder(drive / "up");
      SyncFolder(root);

      // GetInfo again, then Save of each file field (each temporary file goes).
      if (files > 0) {
        Page page(platform, body, true);
        accepted.Add(Time([&] { page.up->GetInfo(); }));
        const std::vector<pallun::Text> names = page.FileFields();
        SyncFolder(root);
        bool ok = true;
        save.Add(Time([&] {
          for (const pallun::Text& name : names) ok = page.up->Save(name) && ok;
        }));
        if (!ok || FilesIn(drive / "up") != files || FilesIn(drive / "temp") != 0) {
          Die("Save did not move every file: " + Utf8(page.up->Errors()));
        }
      }
      ResetFolder(drive / "up");
      ResetFolder(drive / "temp");
      SyncFolder(root);

      // Plain write() of the same bytes into as many new files as the body
      // has file parts: the cost of creating the files, without the parse.
      if (files > 0) {
        const fs::path folder = root / "files";
        ResetFolder(folder);
        SyncFolder(root);
        std::vector<std::string> names(files);
        for (std::size_t i = 0; i < files; ++i) names[i] = (folder / ("f" + std::to_string(i))).string();
        write_files_runs.Add(Time([&] {
          std::size_t at = 0;
          for (std::size_t i = 0; i < files; ++i) {
            const std::size_t end = body.size() * (i + 1) / files;
            int fd = ::open(names[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) Die("cannot create " + names[i]);
            WriteAll(fd, body.data() + at, end - at);
            if (::close(fd) != 0) Die("close failed");
            at = end;
          }
        }));
        fs::remove_all(folder);
        SyncFolder(root);
      }
    }
    per_dir.push_back({{"dir", dir.string()},
                       {"files", files},
                       {"write", write_runs.ToJson()},
                       {"write_files", write_files_runs.ToJson()},
                       {"parse_accepted", accepted.ToJson()},
                       {"save_all", save_all.ToJson()},
                       {"save", save.ToJson()}});
    fs::remove_all(root);
  }
  result["dirs"] = per_dir;
  std::cout << result.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "generate") return Generate(argc, argv);
    if (command == "measure") return Measure(argc, argv);
  } catch (const std::exception& e) {
    Die(e.what());
  }
  std::cerr
      << "usage: pallun_parse_bench generate WORKLOAD OUT [--scale X]\n"
         "       pallun_parse_bench measure --body FILE [--dir DIR]... [--repeat N] [--warmup N] [--lookup NAME]\n";
  return 2;
}
