// Names matched without regard to letter case, as Windows matches them. A
// folder's entry names are indexed by their folded form the first time a name
// is missing there under its own spelling; inotify keeps the index current
// with every change to the folder, by this process or any other, so a lookup
// is one probe and never a scan of the folder.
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

  // An entry of the folder open at `folder` (any descriptor of it, O_PATH
  // included) whose name folds to what `name` folds to: `name` itself where
  // the index holds it, else the first in byte order. Nothing when none does,
  // or when the folder's names cannot be read.
  std::optional<std::string> Match(int folder, std::string_view name);

  // The folded form of a UTF-8 name: the platform's lowercase mapping.
  static std::string Fold(std::string_view name);

 private:
  using Key = std::pair<dev_t, ino_t>;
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
    Stamp stamp;
    std::uint64_t used = 0;
    // Folded name to the entry's own name.
    std::unordered_multimap<std::string, std::string, KeyedHash, std::equal_to<>> names;
  };
  using Folders = std::map<Key, Index>;

  static Stamp StampOf(const struct stat& st);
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
