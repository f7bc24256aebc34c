// The per-part pipeline of both GetInfo roads (component/part_sink.h).
#include "component/part_sink.h"

#include <utility>

#include "component/guard.h"
#include "parse/bytesearch.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

namespace {

// How many bytes at the end of a text value's piece may begin a character
// whose bytes run on into the next piece: those are decoded with the next
// piece, so that decoding piece by piece gives what decoding the value whole
// gives. Under UTF-8 a byte of C0 or more always begins a sequence (or stands
// alone), so the bytes before it decode the same whatever follows; a
// sequence takes at most four bytes. Under the pair code pages every byte of
// 0x80 or more takes the byte after it, counted from the value's start.
std::size_t UnfinishedTail(const AnsiCodePage& page, std::span<const unsigned char> bytes) {
  const std::size_t n = bytes.size();
  if (page.AsciiIsIdentity() && IsAscii(bytes)) return 0;
  if (page.IsUtf8()) {
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const unsigned char b = bytes[n - back];
      if (b < 0xC0) continue;
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return back < length ? back : 0;
    }
    return 0;
  }
  std::size_t i = 0;
  while (i < n) i += bytes[i] >= 0x80 ? 2 : 1;
  return i > n ? 1 : 0;
}

}  // namespace

PartSink::PartSink(upload& up, FieldTable& table, PartRoad& road)
    : up_(up),
      page_(up.platform_.CodePage()),
      table_(table),
      road_(road),
      whole_values_(road.WholeValues()),
      counter_(up.platform_, table) {}

void PartSink::FileHeader(const ScannedHeader& header, const Disposition* read) {
  part_.base = table_.AddText(
      [&](Text& out) { part_.extension_from = part_text::AppendBaseName(up_, page_, out, read, header.client_run); });
  part_.checked = Text(table_.View(part_.base).substr(part_.extension_from));
  try {
    part_.allowed = up_.ExtensionAllowed(part_.checked);
  } catch (const Failure& failure) {
    part_.check_failure = failure;
  }
  up_.request_->FilePartHeader(header.block.value_or(ByteSpan{}));
  road_.FileBegins(part_);
}

void PartSink::EndFile() {
  const PartUnderWay part = std::move(part_);
  part_ = PartUnderWay{};
  road_.AddFileRow(part);
  EndFilePart(part);
  road_.Release();
}

void PartSink::PartFailed(ScanStage) {
  failed = true;
  road_.Release();
  part_ = PartUnderWay{};
}

void PartSink::EndFilePart(const PartUnderWay& part) {
  const TextView field = table_.View(part.name);
  const auto size = static_cast<std::int32_t>(part.size);
  if (size > 0 && part.allowed && size <= up_.max_size_ && road_.HandOver(part)) return;
  road_.Settle();
  if (size <= 0) {
    up_.AddError(error_code::kNoFile, messages::kChooseFile, field);
    return;
  }
  if (!part.allowed) {
    if (part.check_failure) up_.RecordFailure(*part.check_failure);
    up_.AddError(error_code::kExtRefused, u"." + part.checked + messages::kTypeNotAllowed, field, part.checked);
    return;
  }
  if (size > up_.max_size_) {
    up_.AddError(error_code::kTooLarge, messages::kSizeOverLimit + up_.max_size_text_, field, up_.max_size_text_);
    return;
  }
  Text path;
  if (road_.WriteTempFile(part, path)) {
    table_.SetTempPath(path);
  } else {
    up_.AddError(error_code::kTempWriteFailed, messages::kTempWriteFailed, field);
  }
}

void PartSink::DecodeInPieces(ByteSpan piece, bool last) {
  ByteSpan bytes = piece;
  if (!pending_.empty()) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    joined_.swap(pending_);
    pending_.clear();
    bytes = joined_;
  }
  const std::size_t keep = last ? 0 : UnfinishedTail(page_, bytes);
  if (bytes.size() > keep) {
    table_.ExtendText(part_.value, [&](Text& out) { up_.AppendBytesAsText(out, bytes.first(bytes.size() - keep)); });
  }
  pending_.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
  joined_.clear();
}

}  // namespace pallun
