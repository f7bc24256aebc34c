/*
 * Rows are appended in body order while the form is read, and afterwards answered by index or by
 * exact name. A row holds offsets instead of pointers, so the arenas can grow and move without
 * breaking rows already added. Its file number picks the path: zero or above leads through a file
 * entry to the body or a store, while negative values mark text and spare rows. All rows must be
 * in place before the first name lookup, which builds the index once.
 */
#include "results/field_table.h"

#include "platform/keyed_hash.h"
#include "platform/platform.h"
#include "results/messages.h"

namespace pallun {

namespace {

// Narrowed to 32 bits, so different names may share a hash; FindFirst therefore also passes a
// comparison of the names themselves.
std::uint32_t HashOf(TextView name) {
  return static_cast<std::uint32_t>(KeyedHashBytes(name.data(), name.size() * sizeof(char16_t)));
}

}  // namespace

Field FieldTable::At(std::size_t row) const {
  const PackedRow& r = rows_[row];
  Field field;
  field.name = View(r.name_offset, r.name_length);
  field.size = r.size;
  field.occurrence = r.occurrence;
  if (r.file >= 0) {
    const FileEntry& file = files_[static_cast<std::size_t>(r.file)];
    field.is_file = true;
    field.file_name = View(file.file_name);
    field.extension = field.file_name.substr(file.extension_from);
    field.temp_path = TextView(temp_paths_).substr(file.temp_path.offset, file.temp_path.length);
  } else if (r.file == kTextRow) {
    field.file_name = messages::kNonFile;
    field.extension = messages::kNonFileExt;
  }
  return field;
}

Value FieldTable::ValueOf(std::size_t row) const {
  const PackedRow& r = rows_[row];
  if (r.file >= 0) {
    const FileEntry& file = files_[static_cast<std::size_t>(r.file)];
    if (file.store == kInBody) return body_.Sub(file.data_offset, static_cast<std::size_t>(r.size));
    // Read back into storage of the value's own: the page gets its copy, as it does of a view.
    const auto size = static_cast<std::size_t>(r.size);
    // ReleaseStores empties the list but leaves the rows' indexes, so a released row ends here
    // with an empty value.
    if (size == 0 || static_cast<std::size_t>(file.store) >= stores_.size()) return Bytes();
    std::shared_ptr<unsigned char[]> data(new unsigned char[size]);
    stores_[static_cast<std::size_t>(file.store)]->Read(file.data_offset, {data.get(), size});
    // The pointer is taken before the move below, which leaves `data` null; the moved owner then
    // keeps the array alive for the returned bytes.
    const unsigned char* start = data.get();
    return Bytes(std::shared_ptr<const void>(std::move(data), start), start, size);
  }
  // The value starts where the name ends: a name at offset 10 of length 4 puts it at 14.
  if (r.file == kTextRow) return Text(View(r.name_offset + r.name_length, r.value_length));
  return Empty{};
}

std::int64_t FieldTable::FindFirst(TextView name) const {
  if (first_rows_.empty() && !rows_.empty()) {
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      const TextView key = NameOf(row);
      first_rows_.Emplace(HashOf(key), static_cast<std::int32_t>(row),
                          [&](std::int32_t other) { return NameOf(static_cast<std::size_t>(other)) == key; });
    }
  }
  return first_rows_.Find(HashOf(name),
                          [&](std::int32_t row) { return NameOf(static_cast<std::size_t>(row)) == name; });
}

void FieldTable::Reserve(std::size_t rows, std::size_t files, std::size_t text_units) {
  rows_.reserve(rows);
  files_.reserve(files);
  arena_.reserve(text_units);
}

void FieldTable::AddFileRow(TextRun name, std::uint32_t data_offset, std::int32_t size, TextRun file_name,
                            std::uint32_t extension_from, std::int32_t occurrence) {
  rows_.push_back({name.offset, name.length, 0, size, occurrence, static_cast<std::int32_t>(files_.size())});
  files_.push_back({data_offset, kInBody, file_name, extension_from, {}});
}

void FieldTable::AddStoredFileRow(TextRun name, std::shared_ptr<StoredBytes> store, std::uint32_t offset,
                                  std::int32_t size, TextRun file_name, std::uint32_t extension_from,
                                  std::int32_t occurrence) {
  // Rows whose data share a spool share its entry.
  if (stores_.empty() || stores_.back() != store) stores_.push_back(std::move(store));
  // Only the last entry was compared, so stores arriving as A, A, B, A get indexes 0, 0, 1, 2.
  const auto store_index = static_cast<std::int32_t>(stores_.size() - 1);
  rows_.push_back({name.offset, name.length, 0, size, occurrence, static_cast<std::int32_t>(files_.size())});
  files_.push_back({offset, store_index, file_name, extension_from, {}});
}

// Must come before AddSpareRow, while the file's row is still the last.
void FieldTable::SetTempPath(TextView path) { SetTempPathOf(rows_.size() - 1, path); }

void FieldTable::SetTempPathOf(std::size_t row, TextView path) {
  // The row must be a file row, since a negative marker cannot index the entries. Setting a path
  // again appends a new run and leaves the old text unused.
  const TextRun run = Append(temp_paths_, [&](Text& out) { out += path; });
  files_[static_cast<std::size_t>(rows_[row].file)].temp_path = run;
}

void FieldTable::AddSpareRow() { rows_.push_back({static_cast<std::uint32_t>(arena_.size()), 0, 0, 0, 0, kSpareRow}); }

}  // namespace pallun
