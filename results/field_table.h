// The field table: one row per part of the posted form, in body order, and
// one spare row at the end that is always empty.
//
// The rows are compact, so that a form of many tiny parts costs a small
// constant per part: every text that comes from the body (field names, text
// values, client file names) lives in one arena of UTF-16 code units and a row
// holds offsets and lengths into it; a file's data stays in the request body,
// which the table holds once, and a row holds its offset (on the streaming
// road, where there is no body held, the offset is into the file or spool
// that holds the data). Nothing is allocated
// per row. The temporary paths, which do not come from the body, have an arena
// of their own, so that the body's texts can be given room once (Reserve). Readers get a row as a Field of views
// (ValueOf builds the row's value when asked).
//
// The name index (the first row of each exact field name) is part of the
// table; it is built by the first lookup, so that GetInfo pays nothing for a
// page that never looks a field up by name.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/types.h"
#include "results/row_index.h"

namespace pallun {

class StoredBytes;

// One row as a reader sees it. The views point into the table and stay valid
// as long as the table does.
struct Field {
  TextView name;
  bool is_file = false;
  // The bytes of the part's data: a file's length, a text value's length before decoding.
  std::int32_t size = 0;
  // The client's base file name and its extension as sent; "NonFile" and
  // "NonFileExt" for a text row; empty for the spare row.
  TextView file_name;
  TextView extension;
  // Which part of its field name the row is, names compared without regard to
  // letter case as file names are (1 for the first; 0 for the spare row). A
  // later part keeps a temporary file of its own.
  std::int32_t occurrence = 0;
  // The temporary file GetInfo wrote for this row; empty when it wrote none
  // (a text row, a refused file).
  TextView temp_path;
};

class FieldTable {
 public:
  // A run of the arena: `length` code units from `offset`.
  struct TextRun {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  // A copy that Save or SaveAll made of a row's temporary file, in the order made.
  struct Copy {
    std::size_t row;
    Text destination;
  };

  // No table at all: not even the spare row (before the first GetInfo).
  FieldTable() = default;

  // Whether a table is in place; a table always holds its spare row.
  bool exists() const { return !rows_.empty(); }
  // Rows, the spare row included.
  std::size_t rows() const { return rows_.size(); }
  // Row `row` (below rows()).
  Field At(std::size_t row) const;
  TextView NameOf(std::size_t row) const { return View(rows_[row].name_offset, rows_[row].name_length); }
  bool IsFile(std::size_t row) const { return rows_[row].file >= 0; }
  std::int32_t SizeOf(std::size_t row) const { return rows_[row].size; }
  std::int32_t OccurrenceOf(std::size_t row) const { return rows_[row].occurrence; }
  // The row's value: the file's bytes (a view into the body), the text of a
  // text row, the empty variant for the spare row.
  Value ValueOf(std::size_t row) const;
  // The text of a text row, as a view into the table.
  TextView TextOf(std::size_t row) const {
    return View(rows_[row].name_offset + rows_[row].name_length, rows_[row].value_length);
  }
  // Lets go of the files and spools the streaming road's file rows read
  // their data from (their descriptors close); those rows' values are empty
  // from then on. For a host that keeps the table's texts after its page.
  void ReleaseStores() { stores_.clear(); }
  // The first row named exactly `name` (code unit by code unit), or -1.
  std::int64_t FindFirst(TextView name) const;
  const std::vector<Copy>& Copies() const { return copies_; }

  // Building. GetInfo fills a new table and puts it in place whole.
  //
  // Room for `rows` rows (the spare one included), `files` file rows and
  // `text_units` code units of the body's texts; a hint only, the table grows past it.
  void Reserve(std::size_t rows, std::size_t files, std::size_t text_units);
  // The request body that file rows' data offsets point into.
  void SetBody(Bytes body) { body_ = std::move(body); }
  // Appends a text to the arena: `write` appends code units to the Text it is
  // given (and may change or remove what it appended, nothing before).
  template <class Write>
  TextRun AddText(Write&& write) {
    return Append(arena_, write);
  }
  // Appends to `run`, the last text added, as AddText does.
  template <class Write>
  void ExtendText(TextRun& run, Write&& write) {
    const TextRun more = Append(arena_, write);
    run.length += more.length;
  }
  // Room for `units` more code units of text, so that a long value written
  // piece by piece is not copied as the arena grows; a hint only: when the
  // room cannot be had, the arena grows as it would.
  void ReserveText(std::size_t units) noexcept {
    try {
      if (arena_.capacity() - arena_.size() < units) arena_.reserve(arena_.size() + units);
    } catch (const std::exception&) {
    }
  }
  TextView View(TextRun run) const { return View(run.offset, run.length); }
  // A text row; `value` is the decoded value, added right after `name`, and
  // `size` its length in bytes.
  void AddTextRow(TextRun name, TextRun value, std::int32_t size, std::int32_t occurrence) {
    assert(value.offset == name.offset + name.length);
    rows_.push_back({name.offset, name.length, value.length, size, occurrence, kTextRow});
  }
  // A file row: its data is the `size` bytes at `data_offset` (from 0) of the
  // body; its extension is the end of `file_name` from `extension_from` code units on.
  void AddFileRow(TextRun name, std::uint32_t data_offset, std::int32_t size, TextRun file_name,
                  std::uint32_t extension_from, std::int32_t occurrence);
  // A file row of the streaming road: its data is the `size` bytes at
  // `offset` of `store` (its temporary file's contents, or a spool), read
  // back when a query asks for its value.
  void AddStoredFileRow(TextRun name, std::shared_ptr<StoredBytes> store, std::uint32_t offset, std::int32_t size,
                        TextRun file_name, std::uint32_t extension_from, std::int32_t occurrence);
  // Records the temporary file written for the last row added.
  void SetTempPath(TextView path);
  // Records the temporary file written for file row `row` (below rows()).
  void SetTempPathOf(std::size_t row, TextView path);
  // The spare row that ends every table.
  void AddSpareRow();

  // Records a copy of a row's temporary file.
  void RecordCopy(std::size_t row, Text destination) { copies_.push_back({row, std::move(destination)}); }

 private:
  static constexpr std::int32_t kTextRow = -1;
  static constexpr std::int32_t kSpareRow = -2;
  static constexpr std::int32_t kInBody = -1;
  // 24 bytes. A text row's value is the arena run right after its name; a
  // file's data offset and names are in its entry of files_ (`file`), so text
  // rows carry nothing for them.
  struct PackedRow {
    std::uint32_t name_offset;
    std::uint32_t name_length;
    std::uint32_t value_length;  // text rows only
    std::int32_t size;
    std::int32_t occurrence;
    std::int32_t file;  // index into files_, or kTextRow, kSpareRow
  };
  struct FileEntry {
    std::uint32_t data_offset;  // in the body, or in stores_[store]
    std::int32_t store;         // kInBody or an index into stores_
    TextRun file_name;
    std::uint32_t extension_from;
    TextRun temp_path;  // in temp_paths_
  };

  TextView View(std::uint32_t offset, std::uint32_t length) const { return TextView(arena_).substr(offset, length); }
  template <class Write>
  static TextRun Append(Text& arena, Write&& write);

  std::vector<PackedRow> rows_;
  std::vector<FileEntry> files_;
  Text arena_;
  Text temp_paths_;
  Bytes body_;
  // Where the streaming road keeps file data; one entry per file or spool.
  std::vector<std::shared_ptr<StoredBytes>> stores_;
  std::vector<Copy> copies_;
  // The first row of each exact name; built by the first lookup.
  mutable RowIndex first_rows_;
};

template <class Write>
FieldTable::TextRun FieldTable::Append(Text& arena, Write&& write) {
  const std::size_t from = arena.size();
  write(arena);
  // Runs are 32-bit: an arena past that (far beyond what a body of 2 GiB can
  // give) is treated as running out of memory.
  if (arena.size() > std::numeric_limits<std::uint32_t>::max()) {
    arena.resize(from);
    throw std::bad_alloc();
  }
  return {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(arena.size() - from)};
}

}  // namespace pallun
