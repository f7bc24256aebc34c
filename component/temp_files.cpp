// The temporary file store: one file per accepted file part, named after its
// field and the visitor's session, removed by Save or when the page ends.
#include <vector>

#include "component/guard.h"
#include "storage/paths.h"

namespace pallun {

// Built afresh at each use, from the setting and the session identifier as they are now.
Text upload::TempFilePath(TextView field_name, std::int32_t occurrence) {
  return paths::TempFilePath(temp_folder_, field_name, Session().SessionID(), occurrence);
}

bool upload::WriteTempFile(TextView field_name, std::span<const unsigned char> data, std::int32_t occurrence,
                           Text& written) {
  return Guarded(false, [&] {
    if (!paths::HasTempPath(field_name)) return false;
    Text path = TempFilePath(field_name, occurrence);
    // Only a file this object wrote (in an earlier GetInfo) is replaced.
    // Anything else at the path belongs to another page or was planted there:
    // it is left alone and this part is refused, as the create fails.
    const bool own = temp_files_.Owns(path);
    if (own) DeleteTempFile(path);
    platform_.WriteNewFile(path, data, own);
    temp_files_.Add(path);
    written = std::move(path);
    return true;
  });
}

// Deletes the file at `path` if this object wrote it and it is still there;
// a path it never wrote is not its to delete.
void upload::DeleteTempFile(const Text& path) {
  Guarded([&] {
    if (temp_files_.Owns(path)) temp_files_.Remove(FileSystemObject(), path);
  });
}

// Runs first in OnEndPage. The walk over the rows catches nothing itself: a
// row the table lacks (after a GetInfo that failed once it had counted) ends
// it with the index failure, which goes to the caller. Whatever ends the walk,
// every file this object wrote and still holds is then deleted, so neither a
// cut-off body nor a TempPath changed after GetInfo leaves files behind.
void upload::CleanUpTempFiles() {
  auto sweep = [this] {
    for (const Text& path : temp_files_.Held()) DeleteTempFile(path);
  };
  try {
    for (std::int64_t index = 0; index < part_count_; ++index) {
      const std::size_t row = CheckedRow(index);
      const TextView name = field_table_.NameOf(row);
      if (!paths::HasTempPath(name)) continue;
      DeleteTempFile(TempFilePath(name, field_table_.OccurrenceOf(row)));
    }
  } catch (...) {
    sweep();
    throw;
  }
  sweep();
}

}  // namespace pallun
