// The temporary store: the set of temporary files one upload object wrote and
// has not removed, by path. A path is built from a field name and the session
// identifier with nothing between them, so another page (another session
// whose identifier has a different length, or a parallel request of this
// session) can arrive at the same path: the object replaces, copies and
// deletes only the files this store holds, and removes all of them when the
// page ends. Keyed by paths made of names from the request, so the hash is
// keyed.
#pragma once

#include <vector>

#include "platform/keyed_hash.h"
#include "platform/platform.h"

namespace pallun {

class TempStore {
 public:
  bool Owns(const Text& path) const { return paths_.count(path) != 0; }
  void Add(const Text& path) { paths_.insert(path); }
  void Forget(const Text& path) { paths_.erase(path); }
  // Removes the file at `path` if this store holds it: from the file system
  // where it is still there, then from the set. A path the store does not
  // hold is not its to delete. Raises the file system's failure, and the
  // path then stays in the set.
  void Remove(FileSystem& files, const Text& path);
  // The paths held, copied, for a sweep that removes them.
  std::vector<Text> Held() const { return {paths_.begin(), paths_.end()}; }
  const KeyedSet<Text>& Paths() const { return paths_; }

 private:
  KeyedSet<Text> paths_;
};

}  // namespace pallun
