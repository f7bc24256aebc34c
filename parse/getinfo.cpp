// GetInfo: reads the request body and cuts every part out of it with the
// scanner (parse/scanner.h), which holds the byte rules. File rows point
// into the body.
//
// The work is split in two walks so that each part costs only what its row
// holds: the scan records every part's positions (nothing decoded or
// allocated per part); the second walk, with the part count known, makes a
// new field table at its final size and fills it, decoding names and values
// and running the acceptance checks of each file part in body order; the
// table then replaces the object's whole. A failure the scan found is raised
// once the parts before it are done, so what a page sees is what one walk
// doing both would leave.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "parse/bytesearch.h"
#include "parse/scanner.h"
#include "platform/keyed_hash.h"
#include "results/field_table.h"
#include "results/guard.h"
#include "results/row_index.h"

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

std::span<const unsigned char> AsBytes(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// Appends the text of a name or client file name to `out`: the run decoded,
// every `key` removed from it, then every double quote. Plain ASCII is handled
// on the bytes, which are then the characters, and appended at its final size.
void AppendHeaderText(const upload& up, const AnsiCodePage& page, Text& out, std::span<const unsigned char> run,
                      std::string_view key) {
  if (!page.AsciiIsIdentity() || !IsAscii(run)) {
    const std::size_t from = out.size();
    up.AppendBytesAsText(out, run);
    text::RemoveAll(out, text::FromAscii(key), from);
    text::RemoveAll(out, u"\"", from);
    return;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(run.data()), run.size());
  auto kept = [&](auto&& emit) {
    for (std::size_t from = 0;;) {
      const std::size_t at = bytes.find(key, from);
      const std::size_t end = at == std::string_view::npos ? bytes.size() : at;
      for (std::size_t i = from; i < end; ++i) {
        if (bytes[i] != '"') emit(bytes[i]);
      }
      if (at == std::string_view::npos) return;
      from = at + key.size();
    }
  };
  std::size_t length = 0;
  kept([&](char) { ++length; });
  std::size_t j = out.size();
  out.resize(j + length);
  kept([&](char c) { out[j++] = static_cast<unsigned char>(c); });
}

// Counts the parts of each field name with letter case ignored, as the
// platform's lowercase mapping ignores it: one keyed hash lookup a part, linear
// in the number of parts. The index holds the latest row of each folded name,
// whose count is that row's occurrence in the table. ASCII names are folded on
// the fly when the platform maps A-Z to a-z and leaves the rest of ASCII alone
// (checked once); other names go through the platform's mapping.
class NameCounter {
 public:
  NameCounter(const Platform& platform, const FieldTable& table) : platform_(platform), table_(table) {
    Text ascii(128, u'\0');
    for (char16_t c = 0; c < 128; ++c) ascii[c] = c;
    const Text lowered = platform.Lowercase(ascii);
    fold_ascii_ = lowered.size() == 128;
    for (char16_t c = 0; c < 128 && fold_ascii_; ++c) fold_ascii_ = lowered[c] == Fold(c);
  }

  // Which part of its name (1 for the first) `name`, the name of the row
  // `row` about to be added, is; every earlier row is in the table.
  std::int32_t Count(TextView name, std::size_t row) {
    FoldInto(folded_, name);
    const auto hash = static_cast<std::uint32_t>(KeyedHashBytes(folded_.data(), folded_.size() * sizeof(char16_t)));
    const std::int32_t before = index_.Exchange(hash, static_cast<std::int32_t>(row), [&](std::int32_t other) {
      return SameFolded(table_.NameOf(static_cast<std::size_t>(other)), folded_);
    });
    return before == RowIndex::kNone ? 1 : table_.OccurrenceOf(static_cast<std::size_t>(before)) + 1;
  }

 private:
  static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  bool Foldable(TextView text) const {
    char16_t high = 0;
    for (char16_t c : text) high |= c;
    return fold_ascii_ && high < 0x80;
  }
  void FoldInto(Text& out, TextView name) const {
    if (!Foldable(name)) {
      out = platform_.Lowercase(name);
      return;
    }
    out.assign(name);
    for (char16_t& c : out) c = Fold(c);
  }
  // Whether an earlier row's name folds to `folded`.
  bool SameFolded(TextView stored, const Text& folded) {
    if (!Foldable(stored)) return platform_.Lowercase(stored) == folded;
    if (stored.size() != folded.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (Fold(stored[i]) != folded[i]) return false;
    }
    return true;
  }

  const Platform& platform_;
  const FieldTable& table_;
  bool fold_ascii_ = false;
  RowIndex index_;
  Text folded_;  // the folded name of the row being counted, reused from row to row
};

}  // namespace

void upload::GetInfo() {
  Guarded(0, [&] {
    if (!objRequest) throw Fail(hr::ObjectNotSet);
    // One read of TotalBytes, as ASP hands out the body; a request that
    // gives it in pieces has them joined, so the body is scanned whole.
    const std::int32_t total = objRequest->TotalBytes();
    Bytes body_bytes = objRequest->ReadPiece(total);
    if (static_cast<std::int64_t>(body_bytes.size()) < total && !body_bytes.empty()) {
      std::vector<Bytes> pieces{body_bytes};
      std::size_t size = body_bytes.size();
      while (static_cast<std::int64_t>(size) < total) {
        Bytes piece = objRequest->ReadPiece(static_cast<std::int32_t>(total - static_cast<std::int64_t>(size)));
        if (piece.empty()) break;
        size += piece.size();
        pieces.push_back(std::move(piece));
      }
      if (pieces.size() > 1) {
        std::shared_ptr<unsigned char[]> joined(new unsigned char[size]);
        std::size_t at = 0;
        for (const Bytes& piece : pieces) {
          std::memcpy(joined.get() + at, piece.data(), piece.size());
          at += piece.size();
        }
        const unsigned char* data = joined.get();
        body_bytes = Bytes(std::shared_ptr<const void>(joined, data), data, size);
      }
    }
    const BodyView body(body_bytes.span());
    const AnsiCodePage& page = platform_.CodePage();

    // First walk: the positions of every part. Every part header found is
    // counted, the one whose part fails included.
    PartCollector collected;
    {
      Scanner::Options options;
      options.report_blocks = false;  // the rows need the runs only
      Scanner scanner(collected, options);
      scanner.FeedLast(body_bytes.span());
    }
    const PartList& parts = collected.parts;
    std::optional<Failure> failure;
    if (collected.failed) failure = Fail(hr::InvalidCall);
    // The part that failed has its header counted but no row.
    const std::size_t rows = failure ? parts.size() - 1 : parts.size();

    // Second walk: the rows, in a new table made once at its final size
    // (one spare row at the end), and, as a hint, room for their texts: a
    // decoded text has at most one code unit per byte of its run, and a name
    // or client file name also loses the key it starts with and a quote. The
    // longest such header run is added once, as one may be decoded whole
    // before its keys are removed.
    std::size_t files = 0;
    std::size_t text_units = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const PartBounds& part = parts[i];
      auto add_header = [&](std::size_t run, std::size_t key) {
        text_units += run > key ? run - key : 0;
        longest = std::max(longest, run);
      };
      if (part.read()) {
        const Disposition& read = collected.read_headers[part.name_end];
        add_header(read.name.size(), 0);
        if (part.file()) add_header(read.file_name_text ? read.file_name_text->size() : read.file_name.size(), 0);
      } else {
        add_header(part.name_end - part.header, byte_rules::kNameKey.size());
        if (part.file()) add_header(part.client_end - part.client_from, byte_rules::kFileNameKey.size());
      }
      if (part.file()) {
        ++files;
      } else {
        text_units += part.data_end - part.data_start;
      }
    }
    FieldTable table;
    table.Reserve(rows + 1, files, text_units + longest);
    table.SetBody(body_bytes);
    // Windows file names ignore letter case, so "F" after "f" is a later part
    // of the same temporary file name and gets a path of its own.
    NameCounter counter(platform_, table);

    lngFieldCount = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const PartBounds& part = parts[i];
      ++lngFieldCount;
      const Disposition* read = part.read() ? &collected.read_headers[part.name_end] : nullptr;
      const FieldTable::TextRun name = table.AddText([&](Text& out) {
        if (read) {
          AppendBytesAsText(out, AsBytes(read->name));
        } else {
          AppendHeaderText(*this, page, out,
                           body.Run(part.header, static_cast<std::int64_t>(part.name_end) - part.header),
                           byte_rules::kNameKeyText);
        }
      });
      const std::int32_t occurrence = counter.Count(table.View(name), i);
      const std::int64_t size = static_cast<std::int64_t>(part.data_end) - part.data_start;
      if (part.file()) {
        const FieldTable::TextRun base = table.AddText([&](Text& out) {
          const std::size_t from = out.size();
          if (!read) {
            AppendHeaderText(*this, page, out,
                             body.Run(part.client_from, static_cast<std::int64_t>(part.client_end) - part.client_from),
                             byte_rules::kFileNameKeyText);
          } else if (read->file_name_text) {
            out.append(*read->file_name_text);  // filename*, decoded from its own charset
          } else {
            AppendBytesAsText(out, AsBytes(read->file_name));
          }
          // The file system would cut a name at NUL: judge and store what it would store.
          if (std::size_t nul = out.find(u'\0', from); nul != Text::npos) out.resize(nul);
          // The base name: what follows the last "\" or ":". A name without
          // either (every current browser sends bare base names) is kept whole.
          const std::size_t sep = TextView(out).substr(from).find_last_of(u"\\:");
          if (sep != TextView::npos) out.erase(from, sep + 1);
        });
        // The extension: the characters after the last "."; the whole name when it holds none.
        const std::size_t dot = table.View(base).rfind(u'.');
        const std::uint32_t extension_from = dot == TextView::npos ? 0 : static_cast<std::uint32_t>(dot + 1);
        table.AddFileRow(name, part.data_start - 1, static_cast<std::int32_t>(size), base, extension_from, occurrence);
        const Text written =
            CheckFilePart(table.View(name), body.Run(part.data_start, size), static_cast<std::int32_t>(size),
                          table.View(base).substr(extension_from), occurrence);
        if (!written.empty()) table.SetTempPath(written);
      } else {
        const FieldTable::TextRun value =
            table.AddText([&](Text& out) { AppendBytesAsText(out, body.Run(part.data_start, size)); });
        table.AddTextRow(name, value, static_cast<std::int32_t>(size), occurrence);
      }
    }
    lngFieldCount = static_cast<std::int32_t>(parts.size());
    if (failure) throw *failure;

    table.AddSpareRow();
    field_table_ = std::move(table);
    return 0;
  });
}

}  // namespace pallun
