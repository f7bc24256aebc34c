// The upload component: one object serves one page request.
//
// Guarded members (GetInfo, Save, SaveAll, FileSize, FileExt, Request,
// AllowExts, MaxSize) never throw: a failure inside them is recorded in the
// error log and they return their neutral result. The other members let a
// pallun::Failure through to the shell, which hands it to the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/keyed_hash.h"
#include "platform/platform.h"
#include "results/errorlog.h"
#include "results/field_table.h"
#include "storage/tempstore.h"

namespace pallun {

struct UploadTestAccess;
class PartSink;
class PartRoad;

class upload {
 public:
  explicit upload(Platform& platform);
  ~upload();
  upload(const upload&) = delete;
  upload& operator=(const upload&) = delete;

  // Page hooks.
  void OnStartPage(const std::shared_ptr<ScriptingContext>& context);
  void OnEndPage();

  // Write-only settings (property puts).
  void AllowExts(const Text& extensions);
  void MaxSize(std::int32_t bytes);
  void TempPath(const Text& folder);
  void UpTo(const Text& folder);

  // Reads and parses the request body into the field table.
  void GetInfo();

  // Saving to the destination folder.
  bool Save(const Text& field_name, bool overwrite = false, const Text& new_name = {});
  bool SaveAll(bool overwrite = false);

  // Field queries.
  Text FileName(const Text& field_name);
  std::int32_t FileSize(const Text& field_name);
  Text FileExt(const Text& field_name);
  Value Request(const Text& field_name);
  Text FieldName(const Value& index);

  // Error log.
  Text Errors();
  Text CurrError() const;

  // Counts and fixed properties.
  std::int32_t Fields() const;
  Text Files();
  Text AppPath();
  Text Copyright() const;
  Text Help() const;

  // Conversion routines (pure functions of the bytes and the system code page).
  Text BytesToText(std::span<const unsigned char> bytes) const;
  std::string TextToBytes(TextView text) const;
  // BytesToText appending to `out`.
  void AppendBytesAsText(Text& out, std::span<const unsigned char> bytes) const;

  // A read-only view of what the object did, for a host that reports it
  // without re-deriving the component's rules:
  // - Table(): the field table as the last GetInfo that completed put it in
  //   place (no rows before one has; after one that failed, Fields() may
  //   count more parts than the table holds rows), each row with the
  //   temporary file written for it (Field::temp_path), and
  //   Table().Copies(): every copy Save and SaveAll made of a row's
  //   temporary file, with its destination, in the order made;
  // - TempFiles(): the temporary files the object wrote and has not removed
  //   (Save moves its file into place, so that path leaves the set);
  // - ErrorMessages(): the messages Errors lists, one by one and in the same
  //   order, so that a host can show each on its own;
  // - ErrorCodes(): beside each of those messages, the failure code of a
  //   failure the object caught and recorded (hr::DiskFull, say), or 0 for a
  //   fixed message, so that a host tells the server's conditions from the
  //   client's faults without reading descriptions;
  // - ErrorEntries(): the entries behind those messages, each with its
  //   stable code (error_code in results/errorlog.h) and the field it
  //   concerns, so that a host tells the messages apart without matching
  //   their texts.
  // The references stay valid for the object's life; what they show changes
  // with the members called after.
  const FieldTable& Table() const { return field_table_; }
  // For a host, once the page has ended: the field table itself, which the
  // object no longer holds (it has no table after), so that its texts are
  // not copied to be kept.
  FieldTable TakeTable() { return std::move(field_table_); }

  // A host setting, not part of the interface: SaveAll moves each temporary
  // file into place (a rename where one file system holds both folders)
  // instead of copying it, for a host whose page ends right after SaveAll
  // and so has no use for the temporary files. Off by default, as pages
  // expect SaveAll to leave them until the page ends.
  void MoveOnSaveAll(bool move) { save_all_moves_ = move; }
  // A host setting, not part of the interface: the most bytes a text part's
  // value may have (0: no limit). A GetInfo that meets a larger one stops at
  // once, without reading the rest of the body, and fails; FieldTooLarge()
  // then tells that failure from the others, for a host that refuses the
  // request rather than report the page (the value would be held in memory).
  void MaxFieldSize(std::int64_t bytes) { max_field_size_ = bytes; }
  bool FieldTooLarge() const { return field_too_large_; }
  // A host setting, not part of the interface: the most written files whose
  // contents the streaming road's table reads back through a descriptor of
  // their own (256 by default); the data of the files after them is kept in
  // the spool too. A host that runs many pages under a low open-file limit
  // sets fewer.
  void MaxHeldFiles(std::size_t files) { max_held_files_ = files; }
  const KeyedSet<Text>& TempFiles() const { return temp_files_.Paths(); }
  std::vector<TextView> ErrorMessages() const;
  std::vector<std::uint32_t> ErrorCodes() const;
  const std::vector<ErrorEntry>& ErrorEntries() const { return errors_.Entries(); }

 private:
  friend struct UploadTestAccess;
  // GetInfo's per-part pipeline and its roads (component/part_sink.h).
  friend class PartSink;
  friend class BodyRoad;
  friend class StreamRoad;

  // Error log and the guard.
  void AddError(std::string_view code, TextView message, TextView field = {}, TextView detail = {}) {
    errors_.Add(code, message, field, detail);
  }
  // Runs `body`; a Failure (or running out of memory) is recorded in the
  // error log and `neutral` returned instead.
  template <class R, class Body>
  R Guarded(R neutral, Body&& body);
  // The form for members that return nothing: `body` returns nothing either.
  template <class Body>
  void Guarded(Body&& body);
  void RecordFailure(const Failure& failure);
  void RecordOutOfMemory();

  // GetInfo's roads (component/getinfo.cpp): the body held whole, or handed
  // out in pieces (`first` is the first piece, short of the `total` bytes);
  // both feed one PartSink and end in Finish.
  void ReadWhole(const Bytes& body);
  void ReadInPieces(const Bytes& first, std::int32_t total);
  void Finish(FieldTable& table, PartSink& sink, PartRoad& road);
  // Whether the extension is allowed (rewriting it to the form compared);
  // a failure is raised.
  bool ExtensionAllowed(Text& extension) const;

  // Saves one file row that has a temporary path under `save_as` in the
  // destination folder (component/save.cpp): Save's and SaveAll's refusals,
  // in their order, then the move (or copy) and its record. False when refused.
  bool SaveRow(std::size_t row, const Text& save_as, const Text& temp, bool overwrite, bool move);

  // Temporary file store.
  Text TempFilePath(TextView field_name, std::int32_t occurrence);
  // Writes the file and sets `written` to its path; false (and `written` untouched) when not written.
  bool WriteTempFile(TextView field_name, std::span<const unsigned char> data, std::int32_t occurrence, Text& written);
  void DeleteTempFile(const Text& path);
  void CleanUpTempFiles();

  // Bounds-checked reads of the field table and references.
  // The row at `index`; the index failure when the table has no such row.
  std::size_t CheckedRow(std::int64_t index) const;
  Failure Fail(std::uint32_t code) const { return platform_.Fail(code); }
  SessionObject& Session() const;
  FileSystem& FileSystemObject() const;
  // Index of the first row named `name`, or -1.
  std::int64_t FindField(TextView name) const;
  // The client's base file name and extension of a row: "NonFile" and
  // "NonFileExt" for a text row, empty for the spare row.
  TextView FileNameOf(std::int64_t index) const { return field_table_.At(CheckedRow(index)).file_name; }
  TextView FileExtOf(std::int64_t index) const { return field_table_.At(CheckedRow(index)).extension; }

  Platform& platform_;

  // Object state, in declaration order of the interface's state table.
  std::shared_ptr<ScriptingContext> context_;
  std::shared_ptr<RequestObject> request_;
  std::shared_ptr<SessionObject> session_;
  std::shared_ptr<ServerObject> server_;
  // The part count: after a GetInfo that failed once it had counted the
  // parts, more than the rows of field_table_, which still holds the table
  // of the last GetInfo that completed (or none).
  std::int32_t part_count_ = 0;
  FieldTable field_table_;
  Text allowed_exts_;
  std::int32_t max_size_ = 0;
  Text max_size_text_;
  Text temp_folder_;
  Text save_folder_;
  ErrorLog errors_;
  std::shared_ptr<FileSystem> file_system_;
  // The temporary files this object wrote and has not removed
  // (storage/tempstore.h): it replaces, copies and deletes only those.
  TempStore temp_files_;
  bool save_all_moves_ = false;
  std::int64_t max_field_size_ = 0;
  bool field_too_large_ = false;
  std::size_t max_held_files_ = 256;
};

// Helpers on text used by several members.
namespace text {
// Removes leading and trailing U+0020 only.
TextView TrimSpaces(TextView text);
// Removes every occurrence of `what` from `text` that begins at `start` or later.
void RemoveAll(Text& text, TextView what, std::size_t start = 0);
Text FromAscii(std::string_view ascii);
Text Decimal(std::int64_t value);
}  // namespace text

}  // namespace pallun
