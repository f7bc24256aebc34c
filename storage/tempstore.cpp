// The temporary store's removal of one file.
#include "storage/tempstore.h"

namespace pallun {

void TempStore::Remove(FileSystem& files, const Text& path) {
  if (!Owns(path)) return;
  if (files.FileExists(path)) files.DeleteFile(path, true);
  Forget(path);
}

}  // namespace pallun
