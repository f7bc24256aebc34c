// Names matched without regard to letter case, as Windows matches them. A
// folder's entry names are indexed by their folded form the first time a name
// is missing there under its own spelling; inotify keeps the index current
// with every change to the folder, by this process or any other, so a lookup
// is one probe and never a scan of the folder. This process's own creates,
// renames and removals go through the index (Claim, Remove), which applies
// them at once: without inotify the folder's change time then moves only for
// other processes' changes, and only those cost a scan. A create claims its
// folded name under the index's lock, so of creates of names that differ only
// in letter case made at once by this process's threads, one succeeds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/keyed_hash.h"

namespace pallun::posix {

class FolderNames {
 public:
  // The one index of the process: folders are told apart by device and inode,
  // so every platform object and page shares it.
  static FolderNames& Shared();

  FolderNames();
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  // A folder told apart from every other: its device and inode, which never
  // change for a descriptor. A caller that has just read them (the stat of a
  // held folder) hands them on, so that a folder whose index a watch keeps
  // current is asked without another stat of it.
  using Key = std::pair<dev_t, ino_t>;
  static Key KeyOf(const struct stat& st) { return Key{st.st_dev, st.st_ino}; }

  // An entry of the folder open at `folder` (any descriptor of it, O_PATH
  // included) whose name folds to what `name` folds to: `name` itself where
  // the index holds it, else the first in byte order. Nothing when none does,
  // or when the folder's names cannot be read.
  std::optional<std::string> Match(int folder, std::string_view name);

  // The answer of a watched index alone, for a name that is likely missing:
  // a lookup of a missing name on the file system is its dearest (tmpfs keeps
  // no negative entries), while the index, with the events queued so far
  // applied, is as current as that lookup would be. kMatched with `spelling`
  // set as Match sets it; kNone when the index holds no entry that matches;
  // kUnknown when the folder has no watched index that sees every change
  // (not built yet, no inotify, events lost, a network file system): the
  // caller then asks the file system.
  enum class Indexed { kUnknown, kNone, kMatched };
  Indexed Lookup(const Key& key, std::string_view name, std::string& spelling);

  // The folded form of a UTF-8 name: the platform's lowercase mapping.
  static std::string Fold(std::string_view name);

  // An entry that a change removes from a folder (a rename's source).
  struct Entry {
    int folder;  // -1: none
    std::string_view name;
    const Key* key;  // the folder's, where the caller knows it; else null
  };

  // Creates the entry `name` in the folder open at `folder` as one step with
  // the letter-case lookup, under the index's lock: `create` is called with
  // the spelling to create (an existing entry that matches `name` without
  // regard to letter case, `name` itself where that exists or none does) and
  // returns 0 or an errno; it must create exclusively, or replace only where
  // `replace` is true. Without `replace` an entry of another spelling fails
  // the claim with EEXIST, so that of this process's concurrent creates of
  // one name in different letters at most one succeeds. `moved` is the entry
  // that the create renames into place, which leaves its folder's index.
  // Returns what `create` returned (or EEXIST), with `spelling` set to the
  // name it was given.
  // `key`, where the caller knows it, is the folder's (see Key).
  int Claim(int folder, const std::string& name, bool replace, const std::function<int(const std::string&)>& create,
            std::string& spelling, Entry moved = {-1, {}, nullptr}, const Key* key = nullptr);

  // Removes the entry `name` of the folder open at `folder` (unlinkat, no
  // flags) and takes it out of the index. Returns 0 or the errno.
  int Remove(int folder, const std::string& name);

 private:
  // What tells a folder without a watch that it changed.
  struct Stamp {
    struct timespec changed {
    }, modified{};
    off_t size = 0;
    nlink_t links = 0;
    bool operator==(const Stamp& other) const;
  };
  struct Index {
    int watch = -1;  // the inotify watch; without one the stamp shows a change
    // The watch sees every change: the folder is on a local file system,
    // where each change raises its event as it is made (a network file
    // system raises none for another machine's changes).
    bool complete = false;
    Stamp stamp;
    std::uint64_t used = 0;
    // Folded name to the entry's own name.
    std::unordered_multimap<std::string, std::string, KeyedHash, std::equal_to<>> names;
  };
  using Folders = std::map<Key, Index>;

  static Stamp StampOf(const struct stat& st);
  // The index of the folder, current (built or built anew where its stamp
  // moved without a watch), or end() when its names cannot be read.
  Folders::iterator Current(int folder, const Key& key, const struct stat& st);
  // The entry of the index that `name` matches: `name` itself where it is
  // there, else the first in byte order of those that fold alike; or null.
  static const std::string* Find(const Index& index, std::string_view name);
  // A folder this process is about to change, and its stamp before.
  struct Touched {
    Key key;
    Stamp before;
    bool known = false;
  };
  // With the folder's key known and its index watched, no stat is needed:
  // the stamp only serves folders without a watch.
  Touched Touch(int folder, const Key* key) const;
  bool Watched(const Key& key) const;
  // After a change of this process to a touched folder: a folder without a
  // watch whose stamp before the change was the index's takes the stamp
  // after it, so that its own change costs no scan.
  void Settle(const Touched& touched, int folder);
  static void Insert(Index& index, std::string_view name);
  static void Erase(Index& index, std::string_view name);
  Folders::iterator Build(int folder, const Key& key, const struct stat& st);
  void Forget(Folders::iterator it);
  void ForgetAll();
  void Drain();

  std::mutex mutex_;
  int inotify_ = -1;
  bool inotify_tried_ = false;
  std::uint64_t clock_ = 0;
  Folders folders_;
  std::unordered_map<int, Key> watches_;
};

}  // namespace pallun::posix
