// Path rules shared by the temporary file store and saving.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace pallun::paths {

// A folder setting followed by "\" unless it already ends in one ("\" alone for empty text).
inline Text FolderPrefix(const Text& folder) {
  if (!folder.empty() && folder.back() == u'\\') return folder;
  return folder + u'\\';
}

// Only a name that can stand as one file-name component has a temporary file:
// no separator, no drive colon, and no NUL (the file system would cut the path
// there, letting one request write over another's temporary file).
inline bool HasTempPath(TextView field_name) {
  return field_name.find_first_of(TextView(u"\\/:\0", 4)) == TextView::npos;
}

// The temporary file path of the `occurrence`-th part (1 for the first) of a
// field name: folder prefix + name + session identifier, and for a later part
// of the same name "_2", "_3", ... after it, so several files posted under one
// name never share a temporary file. Session identifiers are digits, so no
// such path is another field's first path.
inline Text TempFilePath(const Text& folder, TextView field_name, TextView session_id, std::int32_t occurrence) {
  Text path = FolderPrefix(folder);
  path += field_name;
  path += session_id;
  if (occurrence > 1) {
    path += u'_';
    for (char c : std::to_string(occurrence)) path += static_cast<char16_t>(c);
  }
  return path;
}

// A stored client file name may hold "/": only what follows the last one is used.
inline Text AfterLastSlash(const Text& name) {
  std::size_t slash = name.rfind(u'/');
  return slash == Text::npos ? name : name.substr(slash + 1);
}

// Names that would make the destination path a folder: empty, ".", "..", or
// any name of dots and spaces only, which Windows cuts to nothing (it drops
// trailing dots and spaces from a file name).
inline bool UsableFileName(TextView name) { return name.find_last_not_of(u". ") != TextView::npos; }

// Whether a name to save under, taken as a path relative to the destination
// folder, stays inside it (storage/paths.cpp).
bool StaysInFolder(TextView name);

}  // namespace pallun::paths
