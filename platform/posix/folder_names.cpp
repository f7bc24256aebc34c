#include "platform/posix/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_platform.h"

namespace pallun::posix {

namespace {

// Folders indexed at once; the least recently used one goes first. The
// temporary and destination folders of a host are a handful.
constexpr std::size_t kMaxFolders = 64;

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Whether inotify sees every change of a folder on the file system of `st`:
// the local file systems a host keeps its folders on.
bool LocalFileSystem(const struct statfs& st) {
  switch (static_cast<unsigned long>(st.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderNames& FolderNames::Shared() {
  // Never destroyed: a page thread may still look a name up while the
  // process exits.
  static FolderNames* shared = [] {
    auto* names = new FolderNames;
    // A child of fork shares the inotify queue with its parent: were it to
    // read it, the parent would miss those events. The child starts afresh
    // with a queue of its own, and the lock is held across the fork so that
    // the child finds the index whole and the lock free.
    ::pthread_atfork([] { Shared().mutex_.lock(); }, [] { Shared().mutex_.unlock(); },
                     [] {
                       FolderNames& self = Shared();
                       if (self.inotify_ >= 0) ::close(self.inotify_);
                       self.inotify_ = -1;
                       self.inotify_tried_ = false;
                       self.folders_.clear();
                       self.watches_.clear();
                       self.mutex_.unlock();
                     });
    return names;
  }();
  return *shared;
}

FolderNames::FolderNames() = default;

FolderNames::~FolderNames() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool FolderNames::Stamp::operator==(const Stamp& other) const {
  return changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec && size == other.size &&
         links == other.links;
}

FolderNames::Stamp FolderNames::StampOf(const struct stat& st) {
  Stamp stamp;
  stamp.changed = st.st_ctim;
  stamp.modified = st.st_mtim;
  stamp.size = st.st_size;
  stamp.links = st.st_nlink;
  return stamp;
}

namespace {

// The folded form of an ASCII name, which the simple lowercase mapping gives
// as ASCII's own: A to Z become a to z, nothing else changes. False for a
// name with any other byte.
bool FoldAscii(std::string_view name, std::string& folded) {
  folded.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return false;
    folded[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return true;
}

}  // namespace

std::string FolderNames::Fold(std::string_view name) {
  std::string folded;
  if (FoldAscii(name, folded)) return folded;
  return ToUtf8(SimpleLowercase(FromUtf8(name)));
}

void FolderNames::Insert(Index& index, std::string_view name) {
  if (name == "." || name == "..") return;
  // A name that is not UTF-8 cannot be spelt by a Windows path: no path
  // resolves to it. An ASCII name is.
  std::string folded;
  if (!FoldAscii(name, folded)) {
    const Text text = FromUtf8(name);
    if (ToUtf8(text) != name) return;
    folded = ToUtf8(SimpleLowercase(text));
  }
  auto [first, last] = index.names.equal_range(folded);
  for (auto it = first; it != last; ++it) {
    if (it->second == name) return;
  }
  index.names.emplace(std::move(folded), std::string(name));
}

void FolderNames::Erase(Index& index, std::string_view name) {
  auto [first, last] = index.names.equal_range(Fold(name));
  for (auto it = first; it != last; ++it) {
    if (it->second == name) {
      index.names.erase(it);
      return;
    }
  }
}

std::optional<std::string> FolderNames::Match(int folder, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder's stamp is read under the lock, so that a change this
  // process's other threads settled meanwhile is not taken for another's.
  struct stat st;
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Drain();
  auto it = Current(folder, Key{st.st_dev, st.st_ino}, st);
  if (it == folders_.end()) return std::nullopt;
  it->second.used = ++clock_;
  const std::string* found = Find(it->second, name);
  if (!found) return std::nullopt;
  return *found;
}

FolderNames::Indexed FolderNames::Lookup(const Key& key, std::string_view name, std::string& spelling) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drain();
  auto it = folders_.find(key);
  if (it == folders_.end() || it->second.watch < 0 || !it->second.complete) return Indexed::kUnknown;
  it->second.used = ++clock_;
  const std::string* found = Find(it->second, name);
  if (!found) return Indexed::kNone;
  spelling = *found;
  return Indexed::kMatched;
}

bool FolderNames::Watched(const Key& key) const {
  auto it = folders_.find(key);
  return it != folders_.end() && it->second.watch >= 0;
}

FolderNames::Folders::iterator FolderNames::Current(int folder, const Key& key, const struct stat& st) {
  auto it = folders_.find(key);
  if (it != folders_.end() && it->second.watch < 0 && !(it->second.stamp == StampOf(st))) {
    Forget(it);
    it = folders_.end();
  }
  if (it == folders_.end()) it = Build(folder, key, st);
  return it;
}

const std::string* FolderNames::Find(const Index& index, std::string_view name) {
  const std::string* best = nullptr;
  auto [first, last] = index.names.equal_range(Fold(name));
  for (auto match = first; match != last; ++match) {
    if (match->second == name) return &match->second;
    if (!best || match->second < *best) best = &match->second;
  }
  return best;
}

FolderNames::Touched FolderNames::Touch(int folder, const Key* key) const {
  Touched touched;
  if (key && Watched(*key)) {
    touched.key = *key;
    touched.known = true;
    return touched;
  }
  struct stat st;
  if (::fstat(folder, &st) != 0) return touched;
  touched.key = Key{st.st_dev, st.st_ino};
  touched.before = StampOf(st);
  touched.known = true;
  return touched;
}

void FolderNames::Settle(const Touched& touched, int folder) {
  if (!touched.known) return;
  auto it = folders_.find(touched.key);
  if (it == folders_.end() || it->second.watch >= 0 || !(it->second.stamp == touched.before)) return;
  struct stat st;
  if (::fstat(folder, &st) == 0) {
    it->second.stamp = StampOf(st);
  } else {
    Forget(it);
  }
}

int FolderNames::Claim(int folder, const std::string& name, bool replace,
                       const std::function<int(const std::string&)>& create, std::string& spelling, Entry moved,
                       const Key* known) {
  spelling = name;
  std::lock_guard<std::mutex> lock(mutex_);
  Drain();
  // A folder whose key the caller knows and whose index is watched is a
  // folder (the index was built from its entries) and needs no stat; any
  // other is looked at under the lock, so that its stamp is current.
  struct stat st {};
  const bool watched = known && Watched(*known);
  if (!watched && ::fstat(folder, &st) != 0) return errno;
  const Key key = watched ? *known : KeyOf(st);
  const bool is_folder = watched || S_ISDIR(st.st_mode);
  if (auto it = is_folder ? Current(folder, key, st) : folders_.end(); it != folders_.end()) {
    it->second.used = ++clock_;
    // An entry in other letters is the name's where the name is missing under
    // its own spelling and that entry is still there. The index is asked
    // first: where it holds no other spelling (the name itself, or nothing
    // that folds alike) the name is created as it is, and the folder is not
    // looked at (a lookup of a missing name is the dearest on tmpfs, which
    // keeps no negative entries).
    const std::string* match = Find(it->second, name);
    struct stat entry;
    if (match && *match != name && ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT && ::fstatat(folder, match->c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace) return EEXIST;
      spelling = *match;
    }
  }
  Touched to;
  to.key = key;
  to.before = StampOf(st);
  to.known = true;
  const Touched from = moved.folder >= 0 ? Touch(moved.folder, moved.key) : Touched{};
  if (const int error = create(spelling)) return error;
  if (from.known) {
    if (auto it = folders_.find(from.key); it != folders_.end()) Erase(it->second, moved.name);
  }
  if (auto it = folders_.find(key); it != folders_.end()) Insert(it->second, spelling);
  Settle(to, folder);
  if (from.known && from.key != key) Settle(from, moved.folder);
  return 0;
}

int FolderNames::Remove(int folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Touched touched = Touch(folder, nullptr);
  if (::unlinkat(folder, name.c_str(), 0) != 0) return errno;
  if (touched.known) {
    if (auto it = folders_.find(touched.key); it != folders_.end()) Erase(it->second, name);
  }
  Settle(touched, folder);
  return 0;
}

// Indexes the folder's names. The watch is added before the names are read,
// so that a change made meanwhile arrives as an event afterwards; events
// apply idempotently. Without inotify (or beyond the watch limit) the index
// is kept with the folder's stamp and built anew whenever the stamp moves
// other than by a change of this process (Claim, Remove).
FolderNames::Folders::iterator FolderNames::Build(int folder, const Key& key, const struct stat& st) {
  if (folders_.size() >= kMaxFolders) {
    auto oldest = folders_.begin();
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    Forget(oldest);
  }
  if (!inotify_tried_) {
    inotify_tried_ = true;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  Index index;
  index.stamp = StampOf(st);
  if (inotify_ >= 0) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
    index.watch = ::inotify_add_watch(inotify_, path, kEvents);
    struct statfs fs;
    index.complete = index.watch >= 0 && ::fstatfs(folder, &fs) == 0 && LocalFileSystem(fs);
  }
  auto give_up = [&] {
    if (index.watch >= 0 && watches_.find(index.watch) == watches_.end()) ::inotify_rm_watch(inotify_, index.watch);
    return folders_.end();
  };

  // "." reopens the folder for reading, whatever kind of descriptor it is.
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return give_up();
  DIR* dir = ::fdopendir(readable);
  if (!dir) {
    ::close(readable);
    return give_up();
  }
  while (const struct dirent* entry = ::readdir(dir)) Insert(index, entry->d_name);
  ::closedir(dir);

  if (index.watch >= 0) {
    // A watch number names one inode; one that still names another folder
    // here is left from a folder that is gone.
    auto stale = watches_.find(index.watch);
    if (stale != watches_.end()) {
      folders_.erase(stale->second);
      watches_.erase(stale);
    }
    watches_.emplace(index.watch, key);
  }
  return folders_.insert_or_assign(key, std::move(index)).first;
}

void FolderNames::Forget(Folders::iterator it) {
  if (it->second.watch >= 0) {
    ::inotify_rm_watch(inotify_, it->second.watch);
    watches_.erase(it->second.watch);
  }
  folders_.erase(it);
}

void FolderNames::ForgetAll() {
  while (!folders_.empty()) Forget(folders_.begin());
  watches_.clear();
}

// Applies the events queued since the last call.
void FolderNames::Drain() {
  if (inotify_ < 0) return;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A read that left room for one more event of the longest name emptied
    // the queue as it stood; what comes later is for the next lookup.
    const bool emptied = static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer;
    for (ssize_t offset = 0; offset < n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof event;
      offset += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: no index can be trusted.
        ForgetAll();
        continue;
      }
      auto watch = watches_.find(event.wd);
      if (watch == watches_.end()) continue;
      auto folder = folders_.find(watch->second);
      if (event.mask & IN_IGNORED) {
        // The folder is gone (or its watch was removed).
        if (folder != folders_.end()) folders_.erase(folder);
        watches_.erase(watch);
        continue;
      }
      if (folder == folders_.end() || event.len == 0) continue;
      const std::string_view entry(name, ::strnlen(name, event.len));
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        Insert(folder->second, entry);
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Erase(folder->second, entry);
      }
    }
    if (emptied) return;
  }
}

}  // namespace pallun::posix
