// GetInfo's per-part pipeline, one for both roads: PartSink takes the
// scanner's events and owns, in one order, each part's name and its
// occurrence, its row, the extension and size checks, the temporary file and
// the messages. A PartRoad says where a part's data goes: on the whole-body
// road a view into the body, whose accepted files may be written on threads
// of their own (component/body_road.cpp); on the streaming road the file
// being written while the part arrives, or the spool
// (component/stream_road.cpp). A new rule for a part goes into PartSink, so
// that both roads get it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "component/part_text.h"
#include "component/upload.h"
#include "parse/scanner.h"
#include "results/field_table.h"

namespace pallun {

// The part under way, as the pipeline builds it.
struct PartUnderWay {
  bool file = false;
  FieldTable::TextRun name, base;
  FieldTable::TextRun value;  // text parts: the value decoded so far
  std::uint32_t extension_from = 0;
  std::int32_t occurrence = 0;
  std::int64_t size = 0;
  std::uint64_t data_at = 0;  // where the data starts in the body (0-based)
  // File parts: the extension check, judged when the header is read and
  // recorded when the part ends. The check may rewrite its copy; the table
  // keeps the extension as sent.
  Text checked;
  bool allowed = false;
  std::optional<Failure> check_failure;
};

// Where a part's data goes, and how a file part's temporary file is written.
class PartRoad {
 public:
  virtual ~PartRoad() = default;
  // Whether each text value comes as one piece (no character cut between pieces).
  virtual bool WholeValues() const = 0;
  // Room for a text value about to be decoded piece by piece.
  virtual void ReserveValue() {}
  // A file part's header has been read and its extension judged.
  virtual void FileBegins(const PartUnderWay& part) = 0;
  // The next piece of a file part's data (`part.size` counts it already).
  virtual void FileData(const PartUnderWay& part, ByteSpan piece) = 0;
  // Adds the row of a file part that ended.
  virtual void AddFileRow(const PartUnderWay& part) = 0;
  // Every check passes: the road may take the temporary file's write on
  // itself (true), its result recorded in turn by Settle.
  virtual bool HandOver(const PartUnderWay& part) { return false; }
  // Before anything else is recorded: the results of the writes handed over.
  virtual void Settle() {}
  // Writes the temporary file of an accepted part as WriteTempFile does:
  // false when none was written (a failure met is recorded).
  virtual bool WriteTempFile(const PartUnderWay& part, Text& path) = 0;
  // The part under way ended or failed: the road lets go of what it held for it.
  virtual void Release() {}
};

class PartSink final : public ScanSink {
 public:
  PartSink(upload& up, FieldTable& table, PartRoad& road);

  std::int32_t counted = 0;  // parts begun, the one that failed included
  bool failed = false;
  bool too_large = false;  // a text value outgrew MaxFieldSize: the scan stops

  // The calls made for every part are defined here, so that the whole-body
  // road's replay of the parts (getinfo.cpp) inlines them.
  void PartBegin() override {
    ++counted;
    // Only what every part sets is reset here: a file part's own fields are
    // left empty when it ends (moved out) or fails.
    part_.file = false;
    part_.size = 0;
    part_.allowed = false;
  }
  void PartHeader(const ScannedHeader& header) override {
    if (too_large) return;
    ++up_.part_count_;
    const Disposition* read = header.road == HeaderRoad::kDisposition ? header.disposition : nullptr;
    part_.file = header.file;
    part_.data_at = header.data_at;
    part_.name = table_.AddText([&](Text& out) { part_text::AppendName(up_, page_, out, read, header.name_run); });
    part_.occurrence = counter_.Count(table_.View(part_.name), table_.rows());
    if (part_.file) return FileHeader(header, read);
    // The value follows its name in the table.
    pending_.clear();
    part_.value = table_.AddText([](Text&) {});
    road_.ReserveValue();
  }
  void PartData(ByteSpan piece) override {
    if (piece.empty() || too_large) return;
    part_.size += static_cast<std::int64_t>(piece.size());
    if (part_.file) return road_.FileData(part_, piece);
    if (up_.max_field_size_ > 0 && part_.size > up_.max_field_size_) {
      too_large = true;
      return;
    }
    DecodeText(piece, false);
  }
  void PartEnd() override {
    if (too_large) return;
    if (part_.file) return EndFile();
    DecodeText({}, true);
    table_.AddTextRow(part_.name, part_.value, static_cast<std::int32_t>(part_.size), part_.occurrence);
  }
  void PartFailed(ScanStage) override;

 private:
  // The rest of a file part's header: its base name, its extension judged,
  // its header block to the request, the road told.
  void FileHeader(const ScannedHeader& header, const Disposition* read);
  // A file part's end: its row, then its checks and temporary file.
  void EndFile();
  // The file part's checks, in their order, and its temporary file.
  void EndFilePart(const PartUnderWay& part);
  // Decodes the next piece of a text value onto its run in the table. A road
  // whose values come whole decodes each as it comes; else the bytes of a
  // character cut by the piece's end wait for the next piece (or the value's
  // end, `last`).
  void DecodeText(ByteSpan piece, bool last) {
    if (!whole_values_) return DecodeInPieces(piece, last);
    if (piece.empty()) return;
    table_.ExtendText(part_.value, [&](Text& out) {
      if (!page_.AsciiIsIdentity() || !part_text::AppendAscii(out, piece)) up_.AppendBytesAsText(out, piece);
    });
  }
  void DecodeInPieces(ByteSpan piece, bool last);

  upload& up_;
  const AnsiCodePage& page_;
  FieldTable& table_;
  PartRoad& road_;
  const bool whole_values_;  // road_.WholeValues(), asked once
  part_text::NameCounter counter_;
  PartUnderWay part_;
  // A text value's bytes of a character cut by a piece's end, and the
  // piece that follows joined to them; both reused from part to part.
  std::vector<unsigned char> pending_, joined_;
};

}  // namespace pallun
