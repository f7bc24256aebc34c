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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace pallun {

struct UploadTestAccess;

class upload {
 public:
  explicit upload(Platform& platform);
  ~upload();
  upload(const upload&) = delete;
  upload& operator=(const upload&) = delete;

  // Page hooks.
  void OnStartPage(const std::shared_ptr<ScriptingContext>& PassedScriptingcontext);
  void OnEndPage();

  // Write-only settings (property puts).
  void AllowExts(const Text& strExts);
  void MaxSize(std::int32_t lngNewMaxSize);
  void TempPath(const Text& varTempPath);
  void UpTo(const Text& varNewPath);

  // Reads and parses the request body into the field table.
  void GetInfo();

  // Saving to the destination folder.
  bool Save(const Text& varFormName, bool IsOverWriteIt = false, const Text& strNewFileName = {});
  bool SaveAll(bool IsOverWriteIt = false);

  // Field queries.
  Text FileName(const Text& varFormName);
  std::int32_t FileSize(const Text& varFormName);
  Text FileExt(const Text& varFormName);
  Value Request(const Text& varFormName);
  Text FieldName(const Value& lngIndex);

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

 private:
  friend struct UploadTestAccess;

  // Error log and the guard.
  void AddError(TextView message);
  // Runs `body`; a Failure (or running out of memory) is recorded through
  // AddError and `neutral` returned instead.
  template <class R, class Body>
  R Guarded(R neutral, Body&& body);
  void RecordFailure(const Failure& failure);
  void RecordOutOfMemory();

  // Parsing helpers.
  void CheckFilePart(const Text& field_name, const Bytes& data, std::int32_t size, const Text& extension,
                     std::int32_t occurrence);
  bool IsAllowedExt(Text& extension);

  // Temporary file store.
  Text TempFilePath(const Text& field_name, std::int32_t occurrence);
  bool WriteTempFile(const Text& field_name, const Bytes& data, std::int32_t occurrence);
  void DeleteTempFile(const Text& path);
  void CleanUpTempFiles();
  bool OwnsTempFile(const Text& path) const;
  void ForgetTempFile(const Text& path);

  // Bounds-checked reads of the field table and references.
  template <class T>
  const T& Slot(const std::optional<std::vector<T>>& column, std::int64_t index) const;
  Failure Fail(std::uint32_t code) const { return platform_.Fail(code); }
  SessionObject& Session() const;
  FileSystem& FileSystemObject() const;
  // Index of the first row named `name`, or -1.
  std::int64_t FindField(const Text& name) const;
  // The client's base file name and extension of a row: "NonFile" and
  // "NonFileExt" for a text row, empty for the spare slot.
  const Text& FileNameOf(std::int64_t slot) const;
  const Text& FileExtOf(std::int64_t slot) const;

  Platform& platform_;

  // Object state, in declaration order of the interface's state table.
  std::shared_ptr<ScriptingContext> objScriptingContext;
  std::shared_ptr<RequestObject> objRequest;
  std::shared_ptr<SessionObject> objSession;
  std::shared_ptr<ServerObject> objServer;
  std::int32_t lngFieldCount = 0;
  std::optional<std::vector<Value>> arrFieldValues;
  std::optional<std::vector<Text>> arrFieldNames;
  std::optional<std::vector<std::int32_t>> arrFieldSizes;
  // The client file names and extensions are held for the file rows only, in
  // row order; arrFileRows gives each row's index into them (kTextRow for a
  // text row, kSpareRow for the spare slot), so that a table of many text
  // fields holds no copies of the fixed texts. Read through FileNameOf and FileExtOf.
  std::optional<std::vector<Text>> arrFileNames;
  std::optional<std::vector<Text>> arrFileExts;
  std::optional<std::vector<std::int32_t>> arrFileRows;
  static constexpr std::int32_t kTextRow = -1;
  static constexpr std::int32_t kSpareRow = -2;
  std::optional<std::vector<char>> arrIsFile;  // booleans; char keeps slots addressable
  // For each row, which part of that field name it is (1 for the first); a
  // later part of a repeated name keeps a temporary file of its own.
  std::optional<std::vector<std::int32_t>> arrFieldOccurrences;
  Text strAllowExts;
  std::int32_t lngMaxSize = 0;
  Text strMaxSizeText;
  Text strTempPath;
  Text strUpTo;
  std::optional<std::vector<Text>> arrErrors;
  std::int32_t lngErrorCount = 0;
  Text strCurrError;
  std::shared_ptr<FileSystem> objFileSystem;
  // The temporary files this object wrote and has not removed, by path. A
  // path is built from a field name and the session identifier with nothing
  // between them, so another page (another session whose identifier has a
  // different length, or a parallel request of this session) can arrive at
  // the same path: the object replaces, copies and deletes only the files it
  // wrote itself, and removes all of them when the page ends.
  std::unordered_set<Text> arrTempFiles;
  // The first row of each exact field name in arrFieldNames: a lookup by name
  // is one hash probe, so a page that reads every field of a form with many
  // fields stays linear. Built by the first lookup after GetInfo replaces the
  // table (which empties it), so GetInfo itself pays nothing for it. The keys
  // view the names held in arrFieldNames.
  mutable std::unordered_map<TextView, std::int32_t> mapFirstRows;
};

// Helpers on text used by several members.
namespace text {
// Removes leading and trailing U+0020 only.
TextView TrimSpaces(TextView text);
// Removes every occurrence of `what` from `text`.
void RemoveAll(Text& text, TextView what);
Text FromAscii(std::string_view ascii);
Text Decimal(std::int64_t value);
}  // namespace text

}  // namespace pallun
