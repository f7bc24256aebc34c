// Save and SaveAll: put temporary files into the destination folder, each
// row through SaveRow, so that both refuse in the same order with the same
// messages.
#include "component/guard.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

bool upload::Save(const Text& field_name, bool overwrite, const Text& new_name) {
  return Guarded(false, [&] {
    if (errors_.count() != 0) return false;  // any message closes the gate

    const std::int64_t slot = FindField(field_name);
    if (slot < 0) {
      AddError(error_code::kNoSuchField, messages::kNoSuchField, field_name);
      return false;
    }
    const std::size_t row = CheckedRow(slot);
    const Text save_as = new_name.empty() ? paths::AfterLastSlash(Text(FileNameOf(slot))) : new_name;
    const bool has_temp = paths::HasTempPath(field_name);
    const Text temp = has_temp ? TempFilePath(field_name, field_table_.OccurrenceOf(row)) : Text();
    // Whether the row is a file decides, not its stored name: a file may be
    // saved as "NonFile", and a text field under a new name is still refused.
    if (!field_table_.IsFile(row) || !has_temp) {
      AddError(error_code::kNotAFile, messages::kNotAFile, field_name);
      return false;
    }
    // Copy and remove the temporary file in one step: where the file system
    // allows it the file is renamed into place, with no second copy of its bytes.
    return SaveRow(row, save_as, temp, overwrite, true);
  });
}

bool upload::SaveAll(bool overwrite) {
  return Guarded(false, [&] {
    if (errors_.count() != 0) return false;

    bool all_saved = true;
    for (std::int64_t slot = 0; slot < part_count_; ++slot) {
      const Text save_as = paths::AfterLastSlash(Text(FileNameOf(slot)));
      const std::size_t row = CheckedRow(slot);
      const TextView field_name = field_table_.NameOf(row);
      // Every row's paths are built before its kind is looked at.
      const bool has_temp = paths::HasTempPath(field_name);
      const Text temp = has_temp ? TempFilePath(field_name, field_table_.OccurrenceOf(row)) : Text();
      if (!field_table_.IsFile(row) || !has_temp) continue;
      // The host's setting moves each file into place, as Save does;
      // otherwise the temporary file stays and the page-end cleanup removes it.
      if (!SaveRow(row, save_as, temp, overwrite, save_all_moves_)) all_saved = false;
    }
    return all_saved;
  });
}

bool upload::SaveRow(std::size_t row, const Text& save_as, const Text& temp, bool overwrite, bool move) {
  const TextView field_name = field_table_.NameOf(row);
  // An empty name (a file input left empty), "." or ".." would make the
  // destination the folder itself.
  if (!paths::UsableFileName(save_as)) {
    AddError(error_code::kNotAFile, messages::kNotAFile, field_name);
    return false;
  }
  // Before anything looks at the destination: not even its existence is
  // tested outside the folder.
  if (!paths::StaysInFolder(save_as)) throw Fail(hr::BadFileName);
  // MaxSize is the largest size accepted, here as in GetInfo.
  if (field_table_.SizeOf(row) > max_size_) {
    DeleteTempFile(temp);
    AddError(error_code::kTooLarge, messages::kSizeOverLimit + max_size_text_, field_name, max_size_text_);
    return false;
  }
  const Text destination = paths::FolderPrefix(save_folder_) + save_as;
  FileSystem& fs = FileSystemObject();
  if (!overwrite && fs.FileExists(destination)) {
    AddError(error_code::kFileExists, messages::kFileExists, field_name);
    return false;
  }
  // A temporary file this object did not write (or already moved) is
  // another page's, never this page's to copy: it fails as a missing source.
  if (!temp_files_.Owns(temp)) throw Fail(hr::FileNotFound);
  if (move) {
    fs.MoveFile(temp, destination, overwrite);
    temp_files_.Forget(temp);
  } else {
    fs.CopyFile(temp, destination, overwrite);
  }
  field_table_.RecordCopy(row, destination);
  return true;
}

}  // namespace pallun
