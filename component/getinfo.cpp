// GetInfo: reads the request body, chooses the road, feeds the scanner
// (parse/scanner.h, which holds the byte rules) and the one per-part
// pipeline (component/part_sink.h), and puts the new field table in place.
//
// The Request hands the body out whole (ASP's one BinaryRead, `pallun page`)
// or in pieces (the web host, as the body arrives: a first piece short of
// TotalBytes). In pieces, each piece goes to the scanner at once and the
// parts are handled as it reports them (StreamRoad). Whole, the work is split
// in two walks so that each part costs only what its row holds: the scan
// records every part's positions (nothing decoded or allocated per part);
// then, with the part count known, a new field table is made at its final
// size and the recorded parts go through the pipeline in body order
// (BodyRoad: file rows point into the body). A failure the scan found is
// raised once the parts before it are done, so what a page sees is what one
// walk doing both would leave; both roads give the same rows, the same
// messages in the same order and the same files on disk.
#include <algorithm>
#include <memory>
#include <vector>

#include "component/guard.h"
#include "component/part_roads.h"
#include "component/part_sink.h"
#include "parse/scanner.h"
#include "results/field_table.h"

namespace pallun {

namespace {

// Where one part lies in the body, as 1-based positions. A body is at most
// 2^31 - 1 bytes (its length is a 32-bit count), so every position fits 32 bits.
struct PartBounds {
  // The part header key; 0 for a part whose header block the disposition
  // reader read (positions start at 1).
  std::uint32_t header = 0;
  // Right after the quote that closes the name; for a part the reader read,
  // its index in PartCollector::read_headers.
  std::uint32_t name_end = 0;
  std::uint32_t client_from = 0;  // file parts: the file name key (1 for a file part the reader read)
  std::uint32_t client_end = 0;   // file parts: the quote that closes the client file name
  std::uint32_t data_start = 0;
  std::uint32_t data_end = 0;  // right after the data
  // A file part has a client file name, whose run starts at 1 or later.
  bool file() const { return client_from != 0; }
  bool read() const { return header == 0; }
};

// The parts found, in blocks that are never moved or copied as the list grows.
class PartList {
 public:
  PartBounds& Add() {
    if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<PartBounds[]>(kBlock));
    PartBounds& part = blocks_.back()[size_ & (kBlock - 1)];
    ++size_;
    return part;
  }
  const PartBounds& operator[](std::size_t i) const { return blocks_[i / kBlock][i & (kBlock - 1)]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<PartBounds[]>> blocks_;
  std::size_t size_ = 0;
};

// The scan's events as part positions in a body fed whole (every run is a
// view into it), and whether the part after the last one failed.
class PartCollector final : public ScanSink {
 public:
  PartList parts;
  std::vector<Disposition> read_headers;
  // Each file part's header block start, in order (it ends two bytes before
  // the data); 0 when the scanner did not hold it. Kept beside the parts so
  // that a body of many text parts pays nothing for it.
  std::vector<std::uint32_t> file_blocks;
  bool failed = false;

  void PartBegin() override { current_ = &parts.Add(); }
  void PartHeader(const ScannedHeader& header) override {
    PartBounds& part = *current_;
    if (header.road == HeaderRoad::kDisposition) {
      part.name_end = static_cast<std::uint32_t>(read_headers.size());
      if (header.file) part.client_from = 1;
      read_headers.push_back(*header.disposition);
    } else {
      part.header = Position(header.name_at);
      part.name_end = Position(header.name_at + header.name_run.size());
      if (header.file) {
        part.client_from = Position(header.client_at);
        part.client_end = Position(header.client_at + header.client_run.size());
      }
    }
    part.data_start = part.data_end = Position(header.data_at);
    if (header.file) file_blocks.push_back(header.block ? Position(header.block_begin) : 0);
  }
  void PartData(ByteSpan piece) override { current_->data_end += static_cast<std::uint32_t>(piece.size()); }
  void PartEnd() override {}
  void PartFailed(ScanStage) override { failed = true; }

 private:
  // A 1-based body position: a body is at most 2^31 - 1 bytes (its length is
  // a 32-bit count), so every position fits 32 bits.
  static std::uint32_t Position(std::uint64_t offset) { return static_cast<std::uint32_t>(offset + 1); }
  PartBounds* current_ = nullptr;
};

// The table of the first `rows` parts collected is made once at its final
// size (one spare row at the end), with, as a hint, room for its texts: a
// decoded text has at most one code unit per byte of its run, and a name or
// client file name also loses the key it starts with and a quote. The longest
// such header run is added once, as one may be decoded whole before its keys
// are removed.
struct TablePlan {
  std::size_t files = 0;
  std::size_t text_units = 0;
  bool too_large = false;  // a text value is over the host's MaxFieldSize
};

TablePlan PlanTable(const PartCollector& collected, std::size_t rows, std::int64_t max_field_size) {
  TablePlan plan;
  std::size_t longest = 0;
  auto add_header = [&](std::size_t length, std::size_t key) {
    plan.text_units += length > key ? length - key : 0;
    longest = std::max(longest, length);
  };
  for (std::size_t i = 0; i < rows; ++i) {
    const PartBounds& part = collected.parts[i];
    if (part.read()) {
      const Disposition& read = collected.read_headers[part.name_end];
      add_header(read.name.size(), 0);
      if (part.file()) add_header(read.file_name_text ? read.file_name_text->size() : read.file_name.size(), 0);
    } else {
      add_header(part.name_end - part.header, byte_rules::kNameKey.size());
      if (part.file()) add_header(part.client_end - part.client_from, byte_rules::kFileNameKey.size());
    }
    if (part.file()) {
      ++plan.files;
    } else {
      plan.text_units += part.data_end - part.data_start;
      if (max_field_size > 0 && static_cast<std::int64_t>(part.data_end - part.data_start) > max_field_size) {
        plan.too_large = true;
      }
    }
  }
  plan.text_units += longest;
  return plan;
}

}  // namespace

void upload::GetInfo() {
  Guarded([&] {
    if (!request_) throw Fail(hr::ObjectNotSet);
    field_too_large_ = false;
    // The temporary files go into that folder and are removed from it at
    // the page's end: the file system may hold it open until then.
    if (file_system_ && !temp_folder_.empty()) file_system_->KeepFolderOpen(temp_folder_);
    // One read of TotalBytes, as ASP hands out the body.
    const std::int32_t total = request_->TotalBytes();
    const Bytes first = request_->ReadPiece(total);
    if (static_cast<std::int64_t>(first.size()) < total && !first.empty()) {
      ReadInPieces(first, total);
    } else {
      ReadWhole(first);
    }
  });
}

void upload::ReadWhole(const Bytes& body) {
  const ByteSpan whole = body.span();
  // The `length` bytes at the 1-based position `from` (fewer where the body ends first).
  auto run = [&whole](std::int64_t from, std::int64_t length) {
    const auto at = std::min(static_cast<std::size_t>(from - 1), whole.size());
    return whole.subspan(at, std::min(static_cast<std::size_t>(length), whole.size() - at));
  };

  // First walk: the positions of every part. Every part header found is
  // counted, the one whose part fails included.
  PartCollector collected;
  {
    Scanner::Options options;
    // The rows need the runs only; a file part's block goes to the request
    // (RequestObject::FilePartHeader), as on the streaming road, when it
    // reads them.
    options.report_blocks = request_->WantsFilePartHeaders();
    // A delimiter the streaming road could not hold fails here too.
    options.max_held = Scanner::kGetInfoHeld;
    Scanner scanner(collected, options);
    scanner.FeedLast(whole);
  }
  const PartList& parts = collected.parts;
  // The part that failed has its header counted but no row.
  const std::size_t rows = collected.failed ? parts.size() - 1 : parts.size();

  // A host's cap on text values (MaxFieldSize) holds on this road too,
  // before any part is handled.
  const TablePlan plan = PlanTable(collected, rows, max_field_size_);
  if (plan.too_large) field_too_large_ = true;
  if (field_too_large_) throw Fail(hr::InvalidCall);
  FieldTable table;
  table.Reserve(rows + 1, plan.files, plan.text_units);
  table.SetBody(body);

  // Second walk: the recorded parts through the pipeline, in body order.
  BodyRoad road(*this, table, whole, plan.files);
  PartSink sink(*this, table, road);
  part_count_ = 0;
  std::size_t file_part = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartBounds& part = parts[i];
    sink.PartBegin();
    if (i == rows) {
      sink.PartFailed(ScanStage::kData);
      break;
    }
    ScannedHeader header;
    header.file = part.file();
    header.data_at = part.data_start - 1;
    if (part.read()) {
      header.road = HeaderRoad::kDisposition;
      header.disposition = &collected.read_headers[part.name_end];
    } else {
      header.name_run = run(part.header, static_cast<std::int64_t>(part.name_end) - part.header);
      if (part.file()) {
        header.client_run = run(part.client_from, static_cast<std::int64_t>(part.client_end) - part.client_from);
      }
    }
    if (part.file()) {
      if (const std::uint32_t begin = collected.file_blocks[file_part++]; begin != 0)
        header.block = run(begin, static_cast<std::int64_t>(part.data_start) - 2 - begin);
    }
    sink.PartHeader(header);
    sink.PartData(run(part.data_start, static_cast<std::int64_t>(part.data_end) - part.data_start));
    sink.PartEnd();
  }
  Finish(table, sink, road);
}

void upload::ReadInPieces(const Bytes& first, std::int32_t total) {
  FieldTable table;
  StreamRoad road(*this, table, total);
  PartSink sink(*this, table, road);
  part_count_ = 0;
  {
    // The scanner holds at most one part's header stretch and a delimiter
    // between pieces (Scanner::kGetInfoHeld).
    Scanner::Options options;
    options.max_held = Scanner::kGetInfoHeld;
    Scanner scanner(sink, options);
    scanner.Feed(first.span());
    road.fed = static_cast<std::int64_t>(first.size());
    // Read to the end of the body even after the scan has ended, as the
    // whole-body road reads it whole: a second GetInfo sees nothing left.
    // A text value over MaxFieldSize ends the reading at once: the host
    // refuses the request and reads no more of it.
    for (std::int64_t read = road.fed; read < total && !sink.too_large;) {
      const Bytes piece = request_->ReadPiece(static_cast<std::int32_t>(total - read));
      if (piece.empty()) break;
      read += static_cast<std::int64_t>(piece.size());
      if (!scanner.done()) scanner.Feed(piece.span());
      road.fed = read;
    }
    if (!sink.too_large) scanner.Finish();
  }
  Finish(table, sink, road);
}

void upload::Finish(FieldTable& table, PartSink& sink, PartRoad& road) {
  road.Settle();
  part_count_ = sink.counted;
  if (sink.too_large) {
    field_too_large_ = true;
    throw Fail(hr::InvalidCall);
  }
  if (sink.failed) throw Fail(hr::InvalidCall);
  table.AddSpareRow();
  field_table_ = std::move(table);
}

}  // namespace pallun
