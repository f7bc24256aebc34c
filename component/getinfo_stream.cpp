// GetInfo's streaming road: the Request hands the body out in pieces (the
// web host reads it from the socket as it arrives), and each piece goes to
// the scanner at once. The parts are handled as the scanner reports them: a
// file part that will be accepted is written to its temporary file while it
// arrives, and the checks run when it ends, so what a page sees is what the
// whole-body road gives: the same rows, the same messages in the same order,
// the same files on disk.
//
// Nothing of the body is held whole. Text values are decoded into the table
// as they arrive (the table holds them anyway), so that a value costs its
// text once and not its bytes as well; a host may cap their size
// (MaxFieldSize), which stops the scan at the first larger one. A file part's
// data goes to its temporary file or,
// when none is written, to a spool, and the table reads it back from there
// when a query asks for it:
// - a file part whose checks can still pass is written to its temporary file
//   from its first piece on. When it grows past MaxSize, or a write fails, the
//   file is removed and its contents (what the file held, no longer reachable
//   by any name) take the rest of the data. Past the 256th such file (or
//   the host's MaxHeldFiles), its data goes to the spool as well, so that
//   the table holds a bounded number of descriptors;
// - a part that is refused from the start (its extension, a field name with
//   no temporary path, a create that failed, MaxSize below its first piece)
//   and a part that replaces a temporary file this object wrote before (the
//   old file may only go once the new part is accepted) go to one spool;
// - an empty part needs neither.
// The checks' messages are recorded when the part ends, in the whole-body
// road's order; a failure met while the part arrives (a create, a write, the
// session identifier, the extension check) is kept until then, and is
// recorded only where the whole-body road would have met it.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "component/guard.h"
#include "component/part_text.h"
#include "parse/bytesearch.h"
#include "parse/scanner.h"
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

void upload::ReadInPieces(const Bytes& first, std::int32_t total) {
  // A local class of a member has the member's access to the object.
  class Parts final : public ScanSink {
   public:
    Parts(upload& up, FieldTable& table, std::int64_t total)
        : up_(up), page_(up.platform_.CodePage()), table_(table), counter_(up.platform_, table), total_(total) {}

    std::int32_t counted = 0;
    bool failed = false;
    bool too_large = false;  // a text value outgrew MaxFieldSize: the scan stops
    std::int64_t fed = 0;    // bytes of the body given to the scanner before the piece under way

    void PartBegin() override {
      ++counted;
      part_ = Part{};
    }

    void PartHeader(const ScannedHeader& header) override {
      if (too_large) return;
      ++up_.lngFieldCount;
      const Disposition* read = header.road == HeaderRoad::kDisposition ? header.disposition : nullptr;
      part_.file = header.file;
      part_.name = table_.AddText([&](Text& out) { part_text::AppendName(up_, page_, out, read, header.name_run); });
      part_.occurrence = counter_.Count(table_.View(part_.name), table_.rows());
      if (!part_.file) {
        // The value follows its name in the table; room for the most it can
        // be is reserved, so the arena does not regrow (and copy) under it.
        pending_.clear();
        part_.value = table_.AddText([](Text&) {});
        std::int64_t most = total_ - fed + static_cast<std::int64_t>(Scanner::kGetInfoHeld);
        if (up_.max_field_size_ > 0) most = std::min(most, up_.max_field_size_);
        table_.ReserveText(static_cast<std::size_t>(std::max<std::int64_t>(most, 0)));
        return;
      }
      part_.base = table_.AddText([&](Text& out) {
        part_.extension_from = part_text::AppendBaseName(up_, page_, out, read, header.client_run);
      });
      up_.objRequest->FilePartBegins(table_.View(part_.base));
      // The extension check is judged now, its message recorded at the end;
      // IsAllowedExt may rewrite its copy, the table keeps the extension as sent.
      part_.checked = Text(table_.View(part_.base).substr(part_.extension_from));
      try {
        part_.allowed = up_.ExtensionAllowed(part_.checked);
      } catch (const Failure& failure) {
        part_.check_failure = failure;
      }
    }

    void PartData(ByteSpan piece) override {
      if (piece.empty() || too_large) return;
      part_.size += static_cast<std::int64_t>(piece.size());
      if (!part_.file) {
        if (up_.max_field_size_ > 0 && part_.size > up_.max_field_size_) {
          too_large = true;
          return;
        }
        DecodeText(piece, false);
        return;
      }
      if (!part_.store) Place();
      if (part_.output && part_.size > up_.lngMaxSize) {
        // Refused for its size whatever follows: the file goes, its contents stay.
        part_.output->Abandon();
        part_.output.reset();
      }
      if (part_.output) {
        try {
          part_.output->Write(piece);
          if (!part_.spooled_too) return;
        } catch (const Failure& failure) {
          // The output removed its file; its contents (or the spool) still
          // hold the pieces before.
          part_.write_failure = failure;
          part_.output.reset();
        }
      }
      part_.store->Append(piece);
    }

    void PartEnd() override {
      if (too_large) return;
      if (!part_.file) {
        DecodeText({}, true);
        table_.AddTextRow(part_.name, part_.value, static_cast<std::int32_t>(part_.size), part_.occurrence);
        part_ = Part{};
        return;
      }
      Part part = std::move(part_);
      part_ = Part{};
      const auto size = static_cast<std::int32_t>(part.size);
      if (part.store) {
        table_.AddStoredFileRow(part.name, part.store, part.offset, size, part.base, part.extension_from,
                                part.occurrence);
      } else {
        table_.AddFileRow(part.name, 0, size, part.base, part.extension_from, part.occurrence);
      }
      // The checks, in the order and with the messages of CheckFilePart.
      if (size <= 0) {
        up_.AddError(error_code::kNoFile, messages::kChooseFile, table_.View(part.name));
        return;
      }
      if (!part.allowed) {
        if (part.check_failure) up_.errors_.AddFailure(*part.check_failure);
        up_.AddError(error_code::kExtRefused, u"." + part.checked + messages::kTypeNotAllowed, table_.View(part.name));
        return;
      }
      if (size > up_.lngMaxSize) {
        up_.AddError(error_code::kTooLarge, messages::kSizeOverLimit + up_.strMaxSizeText, table_.View(part.name));
        return;
      }
      // The temporary file, as WriteTempFile leaves it.
      const bool written = part.has_temp_path && up_.Guarded(false, [&] {
        if (part.write_failure) throw *part.write_failure;
        if (part.own) {
          RewriteOwn(part);
        } else {
          part.output->Close();
        }
        up_.temp_files_.Add(part.path);
        return true;
      });
      if (written) {
        table_.SetTempPath(part.path);
      } else {
        up_.AddError(error_code::kTempWriteFailed, messages::kTempWriteFailed, table_.View(part.name));
      }
    }

    // The part under way fails: its output, if any, is abandoned.
    void PartFailed(ScanStage) override {
      failed = true;
      part_ = Part{};
    }

   private:
    struct Part {
      bool file = false;
      FieldTable::TextRun name, base;
      FieldTable::TextRun value;  // text parts: the value decoded so far
      std::uint32_t extension_from = 0;
      std::int32_t occurrence = 0;
      std::int64_t size = 0;
      // File parts: the checks as judged while the part arrives.
      Text checked;
      bool allowed = false;
      std::optional<Failure> check_failure;
      bool has_temp_path = false;
      Text path;
      bool own = false;  // the path holds a temporary file this object wrote before
      std::optional<Failure> write_failure;
      // The temporary file being written, and where the data is kept:
      // the file's contents (offset 0), or the spool from `offset` on.
      std::unique_ptr<FileOutput> output;
      std::shared_ptr<Spool> store;
      std::uint32_t offset = 0;
      bool spooled_too = false;  // written to the file and kept in the spool
    };

    // On a file part's first piece: its temporary file when it can still be
    // accepted, else the spool. What WriteTempFile would fail with is kept.
    void Place() {
      if (part_.allowed && part_.size <= up_.lngMaxSize && paths::HasTempPath(table_.View(part_.name))) {
        part_.has_temp_path = true;
        try {
          part_.path = up_.TempFilePath(table_.View(part_.name), part_.occurrence);
          part_.own = up_.temp_files_.Owns(part_.path);
          if (!part_.own) {
            part_.output = up_.platform_.CreateNewFile(part_.path, false);
            if (held_files_ < up_.max_held_files_) {
              part_.store = part_.output->Contents();
              ++held_files_;
              return;
            }
            // Past that many files the table keeps no descriptor of its
            // own per file: the data goes to the spool as well.
            part_.spooled_too = true;
          }
        } catch (const Failure& failure) {
          part_.write_failure = failure;
          part_.output.reset();
        }
      } else if (paths::HasTempPath(table_.View(part_.name))) {
        part_.has_temp_path = true;
      }
      if (!spool_) spool_ = up_.platform_.CreateSpool();
      part_.store = spool_;
      part_.offset = static_cast<std::uint32_t>(spool_->size());
    }

    // Decodes the next piece of a text value onto its run in the table. The
    // bytes of a character cut by the piece's end wait for the next piece
    // (or the value's end, `last`).
    void DecodeText(ByteSpan piece, bool last) {
      ByteSpan bytes = piece;
      if (!pending_.empty()) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        joined_.swap(pending_);
        pending_.clear();
        bytes = joined_;
      }
      const std::size_t keep = last ? 0 : UnfinishedTail(page_, bytes);
      if (bytes.size() > keep) {
        table_.ExtendText(part_.value,
                          [&](Text& out) { up_.AppendBytesAsText(out, bytes.first(bytes.size() - keep)); });
      }
      pending_.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
      joined_.clear();
    }

    // A part whose path holds this object's own earlier temporary file: that
    // file goes and the new one is written from the spool, as WriteTempFile
    // replaces it.
    void RewriteOwn(const Part& part) {
      up_.DeleteTempFile(part.path);
      std::unique_ptr<FileOutput> output = up_.platform_.CreateNewFile(part.path, true);
      std::vector<unsigned char> buffer(std::min<std::size_t>(static_cast<std::size_t>(part.size), 1 << 16));
      for (std::int64_t done = 0; done < part.size;) {
        const auto length = std::min(static_cast<std::size_t>(part.size - done), buffer.size());
        const std::span<unsigned char> chunk(buffer.data(), length);
        part.store->Read(part.offset + static_cast<std::uint64_t>(done), chunk);
        output->Write(chunk);
        done += static_cast<std::int64_t>(length);
      }
      output->Close();
    }

    upload& up_;
    const AnsiCodePage& page_;
    FieldTable& table_;
    part_text::NameCounter counter_;
    Part part_;
    const std::int64_t total_;
    // A text value's bytes of a character cut by a piece's end, and the
    // piece that follows joined to them; both reused from part to part.
    std::vector<unsigned char> pending_, joined_;
    std::shared_ptr<Spool> spool_;
    std::size_t held_files_ = 0;  // written files whose contents the table holds
  };

  FieldTable table;
  lngFieldCount = 0;
  Parts parts(*this, table, total);
  {
    // The scanner holds at most one part's header stretch and a delimiter
    // between pieces (Scanner::kGetInfoHeld).
    Scanner::Options options;
    options.max_held = Scanner::kGetInfoHeld;
    Scanner scanner(parts, options);
    scanner.Feed(first.span());
    parts.fed = static_cast<std::int64_t>(first.size());
    // Read to the end of the body even after the scan has ended, as the
    // whole-body road reads it whole: a second GetInfo sees nothing left.
    // A text value over MaxFieldSize ends the reading at once: the host
    // refuses the request and reads no more of it.
    for (std::int64_t read = parts.fed; read < total && !parts.too_large;) {
      const Bytes piece = objRequest->ReadPiece(static_cast<std::int32_t>(total - read));
      if (piece.empty()) break;
      read += static_cast<std::int64_t>(piece.size());
      if (!scanner.done()) scanner.Feed(piece.span());
      parts.fed = read;
    }
    if (!parts.too_large) scanner.Finish();
  }
  lngFieldCount = parts.counted;
  if (parts.too_large) {
    field_too_large_ = true;
    throw Fail(hr::InvalidCall);
  }
  if (parts.failed) throw Fail(hr::InvalidCall);
  table.AddSpareRow();
  field_table_ = std::move(table);
}

}  // namespace pallun
