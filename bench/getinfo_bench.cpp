// GetInfo on bodies built in memory: one large file part, and many small text
// fields. Files are refused by the size limit, so this measures the parse.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "component/upload.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"

namespace {

const std::string kBoundary = "----WebKitFormBoundaryBenchBench0001";

std::string LargeFileBody(std::size_t size) {
  std::string data(size, '\0');
  std::mt19937_64 random(1);
  for (auto& c : data) c = static_cast<char>(random());
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

std::string ManyFieldsBody(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) +
            "\"\r\n\r\nvalue of field " + std::to_string(i) + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

void RunGetInfo(benchmark::State& state, const std::string& body_text) {
  pallun::posix::PosixPlatform platform{pallun::posix::Settings{}};
  const pallun::Bytes body = pallun::Bytes::Copy(body_text);
  for (auto _ : state) {
    auto request = std::make_shared<pallun::host::BodyRequest>(body);
    auto context = std::make_shared<pallun::host::PageContext>(request, std::make_shared<pallun::host::FixedSession>(u"1"));
    pallun::upload up(platform);
    up.OnStartPage(context);
    up.GetInfo();
    benchmark::DoNotOptimize(up.Fields());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_GetInfoLargeFile(benchmark::State& state) {
  static const std::string body = LargeFileBody(64u << 20);
  RunGetInfo(state, body);
}
BENCHMARK(BM_GetInfoLargeFile)->Unit(benchmark::kMillisecond);

void BM_GetInfoManyFields(benchmark::State& state) {
  static const std::string body = ManyFieldsBody(20000);
  RunGetInfo(state, body);
}
BENCHMARK(BM_GetInfoManyFields)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
