// GetInfo's streaming road: the Request hands the body out in pieces (the
// web host reads it from the socket as it arrives), and each piece goes to
// the scanner at once. The parts are handled as the scanner reports them: a
// file part that will be accepted is written to its temporary file while it
// arrives, and the checks run when it ends, so what a page sees is what the
// whole-body road gives: the same rows, the same messages in the same order,
// the same files on disk.
//
// Nothing of the body is held whole. Text values are gathered in memory (the
// table holds them anyway); a file part's data goes to its temporary file or,
// when none is written, to a spool, and the table reads it back from there
// when a query asks for it:
// - a file part whose checks can still pass is written to its temporary file
//   from its first piece on. When it grows past MaxSize, or a write fails, the
//   file is removed and its contents (what the file held, no longer reachable
//   by any name) take the rest of the data. Past the 256th such file, its data
//   goes to the spool as well, so that the table holds a bounded number of
//   descriptors;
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

#include "parse/part_text.h"
#include "parse/scanner.h"
#include "results/guard.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

namespace {
// The most the scanner holds between pieces (see ReadInPieces).
constexpr std::size_t kMostHeld = 1 << 20;
// The written files whose contents the table reads back through a descriptor
// of their own; the data of the files after them is kept in the spool too,
// so that a form of thousands of files holds no more descriptors than this.
constexpr std::size_t kMostHeldFiles = 256;
}  // namespace

void upload::ReadInPieces(const Bytes& first, std::int32_t total) {
  // A local class of a member has the member's access to the object.
  class Parts final : public ScanSink {
   public:
    Parts(upload& up, FieldTable& table)
        : up_(up), page_(up.platform_.CodePage()), table_(table), counter_(up.platform_, table) {}

    std::int32_t counted = 0;
    bool failed = false;

    void PartBegin() override {
      ++counted;
      part_ = Part{};
    }

    void PartHeader(const ScannedHeader& header) override {
      ++up_.lngFieldCount;
      const Disposition* read = header.road == HeaderRoad::kDisposition ? header.disposition : nullptr;
      part_.file = header.file;
      part_.name = table_.AddText([&](Text& out) { part_text::AppendName(up_, page_, out, read, header.name_run); });
      part_.occurrence = counter_.Count(table_.View(part_.name), table_.rows());
      text_.clear();
      if (!part_.file) return;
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
      if (piece.empty()) return;
      part_.size += static_cast<std::int64_t>(piece.size());
      if (!part_.file) {
        text_.insert(text_.end(), piece.begin(), piece.end());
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
      Part part = std::move(part_);
      part_ = Part{};
      const auto size = static_cast<std::int32_t>(part.size);
      if (!part.file) {
        const FieldTable::TextRun value = table_.AddText([&](Text& out) { up_.AppendBytesAsText(out, text_); });
        table_.AddTextRow(part.name, value, size, part.occurrence);
        return;
      }
      if (part.store) {
        table_.AddStoredFileRow(part.name, part.store, part.offset, size, part.base, part.extension_from,
                                part.occurrence);
      } else {
        table_.AddFileRow(part.name, 0, size, part.base, part.extension_from, part.occurrence);
      }
      // The checks, in the order and with the messages of CheckFilePart.
      if (size <= 0) {
        up_.AddError(messages::kChooseFile);
        return;
      }
      if (!part.allowed) {
        if (part.check_failure) up_.RecordFailure(*part.check_failure);
        up_.AddError(u"." + part.checked + messages::kTypeNotAllowed);
        return;
      }
      if (size > up_.lngMaxSize) {
        up_.AddError(messages::kSizeOverLimit + up_.strMaxSizeText);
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
        up_.temp_files_.insert(part.path);
        return true;
      });
      if (written) {
        table_.SetTempPath(part.path);
      } else {
        up_.AddError(messages::kTempWriteFailed);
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
          part_.own = up_.OwnsTempFile(part_.path);
          if (!part_.own) {
            part_.output = up_.platform_.CreateNewFile(part_.path, false);
            if (held_files_ < kMostHeldFiles) {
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
    std::vector<unsigned char> text_;  // a text part's value, reused from part to part
    std::shared_ptr<Spool> spool_;
    std::size_t held_files_ = 0;  // written files whose contents the table holds
  };

  FieldTable table;
  lngFieldCount = 0;
  Parts parts(*this, table);
  {
    // The scanner holds at most one part's header stretch and a delimiter
    // between pieces; a header of up to 1 MiB (a client name of hundreds of
    // thousands of characters) is read as the whole-body road reads it.
    Scanner::Options options;
    options.max_held = kMostHeld;
    Scanner scanner(parts, options);
    scanner.Feed(first.span());
    // Read to the end of the body even after the scan has ended, as the
    // whole-body road reads it whole: a second GetInfo sees nothing left.
    for (std::int64_t read = static_cast<std::int64_t>(first.size()); read < total;) {
      const Bytes piece = objRequest->ReadPiece(static_cast<std::int32_t>(total - read));
      if (piece.empty()) break;
      read += static_cast<std::int64_t>(piece.size());
      if (!scanner.done()) scanner.Feed(piece.span());
    }
    scanner.Finish();
  }
  lngFieldCount = parts.counted;
  if (parts.failed) throw Fail(hr::InvalidCall);
  table.AddSpareRow();
  field_table_ = std::move(table);
}

}  // namespace pallun
