// GetInfo on the benchmark workloads built in memory, files refused (AllowExts
// matches no extension), so this measures the parse alone; next to it the
// memmem scan of the same body for its delimiter, the rate the parse is held to.
//
// The large workloads are built at a quarter of the script's size so that a
// run stays short; the rates do not depend on it. The script
// (bench/run.sh) measures the full sizes, whole-process, against the peers.
#include <benchmark/benchmark.h>

#include <climits>
#include <map>
#include <string>

#include "bench/workloads.h"
#include "component/upload.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"

namespace {

const pallun::bench::Workload& Get(const std::string& name) {
  static std::map<std::string, pallun::bench::Workload> built;
  auto it = built.find(name);
  if (it == built.end()) {
    // (B) stays at its full 20,000 fields: its cost is per part, not per byte.
    const double scale = name == "B" ? 1.0 : 0.25;
    it = built.emplace(name, pallun::bench::ByName(name, scale)).first;
  }
  return it->second;
}

void GetInfoRefused(benchmark::State& state, const std::string& name) {
  const pallun::bench::Workload& w = Get(name);
  pallun::posix::PosixPlatform platform{pallun::posix::Settings{}};
  const pallun::Bytes body = pallun::Bytes::Copy(w.body);
  for (auto _ : state) {
    state.PauseTiming();
    auto request = std::make_shared<pallun::host::BodyRequest>(body);
    auto context =
        std::make_shared<pallun::host::PageContext>(request, std::make_shared<pallun::host::FixedSession>(u"1"));
    auto up = std::make_unique<pallun::upload>(platform);
    up->OnStartPage(context);
    up->AllowExts(u"no-such-extension");
    up->MaxSize(INT32_MAX);
    state.ResumeTiming();
    up->GetInfo();
    benchmark::DoNotOptimize(up->Fields());
    state.PauseTiming();
    if (static_cast<std::size_t>(up->Fields()) != w.parts) state.SkipWithError("GetInfo did not find every part");
    up.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["parts"] = static_cast<double>(w.parts);
}

// A page that reads every field of the form by name after GetInfo, as a
// result page does: FieldName by index, then Request and FileSize by name.
// Each lookup by name is one hash probe, so this grows with the field count.
void ReadEveryField(benchmark::State& state, const std::string& name) {
  const pallun::bench::Workload& w = Get(name);
  pallun::posix::PosixPlatform platform{pallun::posix::Settings{}};
  auto request = std::make_shared<pallun::host::BodyRequest>(pallun::Bytes::Copy(w.body));
  auto context =
      std::make_shared<pallun::host::PageContext>(request, std::make_shared<pallun::host::FixedSession>(u"1"));
  pallun::upload up(platform);
  up.OnStartPage(context);
  up.AllowExts(u"no-such-extension");
  up.MaxSize(INT32_MAX);
  up.GetInfo();
  const std::int32_t fields = up.Fields();
  for (auto _ : state) {
    for (std::int32_t i = 0; i < fields; ++i) {
      const pallun::Text field = up.FieldName(pallun::Value(i));
      benchmark::DoNotOptimize(up.Request(field));
      benchmark::DoNotOptimize(up.FileSize(field));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * fields);
  state.counters["parts"] = static_cast<double>(fields);
}

void Memmem(benchmark::State& state, const std::string& name) {
  const pallun::bench::Workload& w = Get(name);
  for (auto _ : state) benchmark::DoNotOptimize(pallun::bench::CountDelimiters(w.body, w.boundary));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(w.body.size()));
}

const int registered = [] {
  for (const char* name : {"A", "B", "C", "D"}) {
    benchmark::RegisterBenchmark((std::string("GetInfoRefused/") + name).c_str(), GetInfoRefused, name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Memmem/") + name).c_str(), Memmem, name)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ReadEveryField/B", ReadEveryField, "B")->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
