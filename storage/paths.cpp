// Path rules of saving that are more than a line.
#include "storage/paths.h"

#include <algorithm>

namespace pallun::paths {

// Whether a name to save under, taken as a path relative to the destination
// folder, stays inside it. A page often passes a visitor's input here, so a
// name that starts at a root ("\x", "\\server\share\x"), carries a drive
// ("C:x", "D:\x"), or climbs above the folder with ".." ("..\..\x.txt") is
// refused; sub-folders ("sub\x.txt", "sub\..\x.txt") are not. A component of
// dots and spaces only, with two dots or more ("...", ".. "), counts as a
// climb: Windows trims trailing dots and spaces from names, and a name that
// might become ".." is not worth the doubt.
bool StaysInFolder(TextView name) {
  if (name.empty()) return true;
  if (name.front() == u'\\' || name.front() == u'/') return false;
  if (name.size() >= 2 && name[1] == u':') return false;
  std::int64_t depth = 0;
  while (!name.empty()) {
    const std::size_t end = name.find_first_of(u"\\/");
    const TextView part = name.substr(0, end);
    name = end == TextView::npos ? TextView() : name.substr(end + 1);
    const bool dots_and_spaces = part.find_first_not_of(u". ") == TextView::npos;
    const bool climbs = dots_and_spaces && std::count(part.begin(), part.end(), u'.') >= 2;
    if (climbs) {
      if (--depth < 0) return false;
    } else if (!dots_and_spaces) {
      ++depth;
    }
  }
  return true;
}

}  // namespace pallun::paths
