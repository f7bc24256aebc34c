// Paths opened beneath a drive root: no component may be a symbolic link and
// none may lead out of the root, and a name missing under its own spelling
// names the entry that matches it without regard to letter case.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/folder_names.h"

namespace pallun::posix {

// A file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1);
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and returns the errno of a failed close, else 0.
  int Close();

 private:
  int fd_;
};

// The folder at `path` (a drive root, the host's own setting: links on the
// way to it are followed) as an O_PATH descriptor, opened once for the process
// and shared, or with `again` opened anew. Null, with errno, when it cannot
// be opened.
std::shared_ptr<const Fd> OpenRoot(const std::string& path, bool again = false);

// True while `path` still names the folder held open as `root`; a caller
// whose path was not found asks before it gives up.
bool IsRootOf(const Fd& root, const std::string& path);

// Opens, as an O_PATH descriptor, the folder reached from the folder open at
// `root` through `components` (names without "/", none of them "." or ".."):
// with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the
// kernel lacks openat2, component by component with O_NOFOLLOW. A component
// with no entry of its own spelling names one that matches it without regard
// to letter case. Returns the descriptor (a copy of `root` when there are no
// components), or -1 with errno: ELOOP when a component is a symbolic link,
// ENOENT or ENOTDIR when one is missing or no folder.
int OpenFolderBeneath(int root, const std::vector<std::string>& components);

// Looks `name` up in the folder open at `folder`: under its own spelling, else
// as the entry that matches it without regard to letter case. Returns 0 with
// `found` set to the entry's name and `st` to what lstat says of it; ENOENT
// when nothing matches, with `found` set to `name` (the spelling a new entry
// takes); or the errno of another failure.
int FindEntry(int folder, const std::string& name, std::string& found, struct stat& st);

// FindEntry for a name that is likely missing (a destination), in the folder
// open at `folder` whose key (FolderNames::Key) is `key`: where inotify keeps
// the folder's index current, the index answers first, so that a missing
// name costs no lookup on the file system and a present one a single lstat
// of the spelling found; elsewhere as FindEntry.
int FindLikelyMissing(int folder, const FolderNames::Key& key, const std::string& name, std::string& found,
                      struct stat& st);

// The spelling under which `name` is opened in the folder open at `folder`:
// the name of an existing entry that matches it without regard to letter case
// (`name` itself where that exists), else `name`. For a call that creates the
// file when it is missing and settles itself whether something is there: one
// probe of the folder's index, no call on the file.
std::string Spelling(int folder, const std::string& name);

}  // namespace pallun::posix
