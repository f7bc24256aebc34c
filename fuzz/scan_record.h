// What a scan reported, as plain values, and the same for the whole-body
// walk, so the two can be compared (the scanner's unit tests and the
// differential fuzz target).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fuzz/whole_body_walk.h"
#include "parse/scanner.h"

namespace pallun::reference {

struct RecordedPart {
  bool header = false;
  HeaderRoad road = HeaderRoad::kByteRules;
  bool file = false;
  std::string name;    // the name run (byte rules) or the name (disposition reader)
  std::string client;  // the client file name run, or the reader's file name
  std::string data;
  bool ended = false;
  std::optional<std::string> block;
  std::uint64_t block_begin = 0, block_end = 0;

  bool operator==(const RecordedPart&) const = default;
};

struct Recorded {
  std::vector<RecordedPart> parts;
  std::optional<ScanStage> failed;
  // Whether any part was read by the disposition reader.
  bool disposition_road = false;

  bool operator==(const Recorded&) const = default;
};

inline std::string AsString(ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

class RecordingSink final : public ScanSink {
 public:
  Recorded recorded;
  // When set, every data piece must lie inside it (a body fed whole).
  std::optional<ByteSpan> body;
  bool piece_outside_body = false;

  void PartBegin() override { recorded.parts.emplace_back(); }
  void PartHeader(const ScannedHeader& header) override {
    RecordedPart& part = recorded.parts.back();
    part.header = true;
    part.road = header.road;
    part.file = header.file;
    if (header.road == HeaderRoad::kByteRules) {
      part.name = AsString(header.name_run);
      part.client = AsString(header.client_run);
    } else {
      recorded.disposition_road = true;
      part.name = header.disposition->name;
      part.client = header.disposition->file_name;
    }
    if (header.block) part.block = AsString(*header.block);
    part.block_begin = header.block_begin;
    part.block_end = header.block_end;
  }
  void PartData(ByteSpan piece) override {
    if (body && (piece.data() < body->data() || piece.data() + piece.size() > body->data() + body->size())) {
      piece_outside_body = true;
    }
    recorded.parts.back().data.append(piece.begin(), piece.end());
  }
  void PartEnd() override { recorded.parts.back().ended = true; }
  void PartFailed(ScanStage stage) override { recorded.failed = stage; }
};

// The parts the walk gives rows to, and its failure, as a scan would report
// them by the byte rules (without header blocks, which the walk has not).
inline Recorded FromWalk(const Walk& walk, ByteSpan body) {
  Recorded recorded;
  auto slice = [&](std::uint64_t from, std::uint64_t to) { return AsString(body.subspan(from, to - from)); };
  for (const WalkPart& part : walk.parts) {
    RecordedPart& out = recorded.parts.emplace_back();
    out.header = true;
    out.file = part.file;
    out.name = slice(part.name_from, part.name_to);
    if (part.file) out.client = slice(part.client_from, part.client_to);
    out.data = slice(part.data_from, part.data_to);
    out.ended = true;
  }
  recorded.failed = walk.failed;
  return recorded;
}

// A scan's record as the walk would show it: the part that failed has no
// row, and header blocks are left out.
inline Recorded AsWalkShows(Recorded recorded) {
  if (recorded.failed) recorded.parts.pop_back();
  for (RecordedPart& part : recorded.parts) {
    part.block.reset();
    part.block_begin = part.block_end = 0;
  }
  return recorded;
}

}  // namespace pallun::reference
