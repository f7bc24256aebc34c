// The temporary file store: one file per accepted file part, named after its
// field and the visitor's session, removed by Save or when the page ends.
#include "results/guard.h"
#include "storage/paths.h"

namespace pallun {

// The first part of a field name gets folder + name + session identifier; each
// later part of the same name gets that path followed by "_2", "_3", ..., so
// several files posted under one name never share a temporary file. Session
// identifiers are digits, so no such path is another field's first path.
Text upload::TempFilePath(const Text& field_name, std::int32_t occurrence) {
  Text path = paths::FolderPrefix(strTempPath);
  path += field_name;
  path += Session().SessionID();
  if (occurrence > 1) {
    path += u'_';
    path += text::Decimal(occurrence);
  }
  return path;
}

bool upload::WriteTempFile(const Text& field_name, const Bytes& data, std::int32_t occurrence) {
  return Guarded(false, [&] {
    if (!paths::HasTempPath(field_name)) return false;
    const Text path = TempFilePath(field_name, occurrence);
    DeleteTempFile(path);
    platform_.WriteNewFile(path, data.span());
    return true;
  });
}

void upload::DeleteTempFile(const Text& path) {
  Guarded(0, [&] {
    FileSystem& fs = FileSystemObject();
    if (fs.FileExists(path)) fs.DeleteFile(path, true);
    return 0;
  });
}

// Runs first in OnEndPage and catches nothing itself: a row the table lacks
// (after a GetInfo that failed once it had counted) ends the walk with the
// index failure.
void upload::CleanUpTempFiles() {
  for (std::int64_t row = 0; row < lngFieldCount; ++row) {
    const Text& name = Slot(arrFieldNames, row);
    if (!paths::HasTempPath(name)) continue;
    DeleteTempFile(TempFilePath(name, Slot(arrFieldOccurrences, row)));
  }
}

}  // namespace pallun
