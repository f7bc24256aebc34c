// Save and SaveAll: put temporary files into the destination folder.
#include "component/guard.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

bool upload::Save(const Text& varFormName, bool IsOverWriteIt, const Text& strNewFileName) {
  return Guarded(false, [&] {
    if (errors_.count() != 0) return false;  // any message closes the gate

    const std::int64_t slot = FindField(varFormName);
    if (slot < 0) {
      AddError(error_code::kNoSuchField, messages::kNoSuchField, varFormName);
      return false;
    }
    const Text save_as = strNewFileName.empty() ? paths::AfterLastSlash(Text(FileNameOf(slot))) : strNewFileName;
    const Text destination = paths::FolderPrefix(strUpTo) + save_as;
    const bool has_temp = paths::HasTempPath(varFormName);
    const Text temp = has_temp ? TempFilePath(varFormName, field_table_.OccurrenceOf(Row(slot))) : Text();
    // Whether the row is a file decides, not its stored name: a file may be
    // saved as "NonFile", and a text field under a new name is still refused.
    if (!field_table_.IsFile(Row(slot)) || !paths::UsableFileName(save_as) || !has_temp) {
      AddError(error_code::kNotAFile, messages::kNotAFile, varFormName);
      return false;
    }
    // Before anything looks at the destination: not even its existence is
    // tested outside the folder.
    if (!paths::StaysInFolder(save_as)) throw Fail(hr::BadFileName);

    // MaxSize is the largest size accepted, here as in GetInfo.
    if (field_table_.SizeOf(Row(slot)) > lngMaxSize) {
      DeleteTempFile(temp);
      AddError(error_code::kTooLarge, messages::kSizeOverLimit + strMaxSizeText, varFormName);
      return false;
    }
    FileSystem& fs = FileSystemObject();
    if (!IsOverWriteIt && fs.FileExists(destination)) {
      AddError(error_code::kFileExists, messages::kFileExists, varFormName);
      return false;
    }
    // A temporary file this object did not write (or already moved) is
    // another page's, never this page's to copy: it fails as a missing source.
    if (!temp_files_.Owns(temp)) throw Fail(hr::FileNotFound);
    // Copy and remove the temporary file in one step: where the file system
    // allows it the file is renamed into place, with no second copy of its bytes.
    fs.MoveFile(temp, destination, IsOverWriteIt);
    temp_files_.Forget(temp);
    field_table_.RecordCopy(Row(slot), destination);
    return true;
  });
}

bool upload::SaveAll(bool IsOverWriteIt) {
  return Guarded(false, [&] {
    if (errors_.count() != 0) return false;

    bool all_saved = true;
    for (std::int64_t slot = 0; slot < lngFieldCount; ++slot) {
      const Text save_as = paths::AfterLastSlash(Text(FileNameOf(slot)));
      const std::size_t row = Row(slot);
      const TextView field_name = field_table_.NameOf(row);
      // Every row's paths are built before its kind is looked at.
      const bool has_temp = paths::HasTempPath(field_name);
      const Text temp = has_temp ? TempFilePath(field_name, field_table_.OccurrenceOf(row)) : Text();
      if (!field_table_.IsFile(row) || !has_temp) continue;

      // An empty name (a file input left empty), "." or ".." would make the
      // destination the folder itself.
      if (!paths::UsableFileName(save_as)) {
        AddError(error_code::kNotAFile, messages::kNotAFile, field_name);
        all_saved = false;
        continue;
      }
      if (field_table_.SizeOf(row) > lngMaxSize) {
        DeleteTempFile(temp);
        AddError(error_code::kTooLarge, messages::kSizeOverLimit + strMaxSizeText, field_name);
        all_saved = false;
        continue;
      }
      const Text destination = paths::FolderPrefix(strUpTo) + save_as;
      FileSystem& fs = FileSystemObject();
      if (!IsOverWriteIt && fs.FileExists(destination)) {
        AddError(error_code::kFileExists, messages::kFileExists, field_name);
        all_saved = false;
        continue;
      }
      if (!temp_files_.Owns(temp)) throw Fail(hr::FileNotFound);
      if (save_all_moves_) {
        // The host's setting: the file is moved into place, as Save moves it.
        fs.MoveFile(temp, destination, IsOverWriteIt);
        temp_files_.Forget(temp);
      } else {
        // The temporary file stays: the page-end cleanup removes it.
        fs.CopyFile(temp, destination, IsOverWriteIt);
      }
      field_table_.RecordCopy(row, destination);
    }
    return all_saved;
  });
}

}  // namespace pallun
