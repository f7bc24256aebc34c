// The scanner against the whole-body walk on the fuzz input as a request
// body. Fed whole, the scanner without the disposition reader must report
// exactly the walk's parts (name, file or text, client file name and data
// runs) and fail at the same part and stage; with the reader, the same
// wherever no part took that road. Fed in chunks (one byte at a time, and
// sizes drawn from the input's hash, with and without gathering), every scan
// must report what the whole scan reports, or fail with kTooLong after the
// same parts where a header stretch outgrew the bytes it may hold (soon with
// a small bound on held bytes, past 64 KiB with the default one).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "fuzz/scan_record.h"

using namespace pallun;
using namespace pallun::reference;

namespace {

Recorded Scan(ByteSpan body, const std::vector<std::size_t>& sizes, Scanner::Options options) {
  RecordingSink sink;
  Scanner scanner(sink, options);
  if (sizes.empty()) {
    sink.body = body;
    scanner.FeedLast(body);
    if (sink.piece_outside_body) {
      std::fprintf(stderr, "a data piece of a body fed whole is not a view into it\n");
      std::abort();
    }
  } else {
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      const std::size_t size = std::min(sizes[i % sizes.size()], body.size() - at);
      scanner.Feed(body.subspan(at, size));
      at += size;
    }
    scanner.Finish();
  }
  // The data a failed part gave depends on how the body arrived.
  if (sink.recorded.failed && !sink.recorded.parts.empty()) sink.recorded.parts.back().data.clear();
  return sink.recorded;
}

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "scanner differs: %s\n", what);
  std::abort();
}

// A scan fed in chunks reports what the whole scan reports, or, where a
// header stretch or the delimiter outgrew the bytes it may hold between
// chunks, fails with kTooLong after the same parts.
void RequireSameOrTooLong(const Recorded& chunked, const Recorded& whole, const char* what) {
  if (chunked.failed == ScanStage::kTooLong) {
    for (std::size_t i = 0; i + 1 < chunked.parts.size(); ++i) {
      Require(i < whole.parts.size(), what);
      Require(chunked.parts[i] == whole.parts[i], what);
    }
    return;
  }
  Require(chunked == whole, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan body(data, size);
  const Recorded walked = FromWalk(WholeBodyWalk(body), body);

  Scanner::Options byte_rules;
  byte_rules.disposition_road = false;
  const Recorded rules_whole = Scan(body, {}, byte_rules);
  Require(AsWalkShows(rules_whole) == walked, "byte rules fed whole vs the walk");

  const Scanner::Options both_roads;
  const Recorded whole = Scan(body, {}, both_roads);
  if (!whole.disposition_road) Require(AsWalkShows(whole) == walked, "fed whole vs the walk");

  std::minstd_rand random(static_cast<std::uint32_t>(
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size))));
  std::vector<std::size_t> sizes(16);
  for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = 1 + random() % (i % 4 == 0 ? 200 : 9);

  Scanner::Options ungathered;
  ungathered.gather = 0;
  RequireSameOrTooLong(Scan(body, {1}, ungathered), whole, "byte by byte");
  RequireSameOrTooLong(Scan(body, sizes, ungathered), whole, "random chunks");
  RequireSameOrTooLong(Scan(body, sizes, both_roads), whole, "random chunks, gathered");
  Scanner::Options rules_ungathered = byte_rules;
  rules_ungathered.gather = 0;
  RequireSameOrTooLong(Scan(body, sizes, rules_ungathered), rules_whole, "byte rules, random chunks");

  Scanner::Options small = ungathered;
  small.max_held = 48;
  RequireSameOrTooLong(Scan(body, sizes, small), whole, "bounded");
  return 0;
}
