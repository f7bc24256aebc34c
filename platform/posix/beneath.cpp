#include "platform/posix/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/posix/folder_names.h"

namespace pallun::posix {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  int fd = Release();
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Set once openat2 has answered ENOSYS: the kernel has none, and every later
// path is walked.
std::atomic<bool> g_without_openat2{false};

// The whole path in one call. -1 with errno as openat2 sets it.
int OpenAt2(int root, const std::string& relative) {
  struct open_how how = {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the resolution; it may be retried.
    if (errno == EINTR || (errno == EAGAIN && attempt < 4)) continue;
    return -1;
  }
}

// O_PATH | O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR for a symbolic link as
// for a file; lstat tells them apart.
int NotAFolder(int folder, const std::string& name) {
  struct stat st;
  const bool link = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  errno = link ? ELOOP : ENOTDIR;
  return -1;
}

int OpenComponent(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  if (errno == ENOTDIR) return NotAFolder(folder, name);
  if (errno != ENOENT) return -1;
  const auto match = FolderNames::Shared().Match(folder, name);
  if (!match) {
    errno = ENOENT;
    return -1;
  }
  fd = ::openat(folder, match->c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR) return NotAFolder(folder, *match);
  return fd;
}

// One component at a time from the root, each opened without following a link.
int Walk(int root, const std::vector<std::string>& components) {
  Fd current;
  int at = root;
  for (const std::string& component : components) {
    const int fd = OpenComponent(at, component);
    if (fd < 0) {
      const int error = errno;
      current.Reset();
      errno = error;
      return -1;
    }
    current.Reset(fd);
    at = fd;
  }
  return current.Release();
}

}  // namespace

std::shared_ptr<const Fd> OpenRoot(const std::string& path, bool again) {
  static std::mutex mutex;
  static auto* roots = new std::map<std::string, std::shared_ptr<const Fd>>;
  if (!again) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = roots->find(path);
    if (it != roots->end()) return it->second;
  }
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return nullptr;
  auto root = std::make_shared<const Fd>(fd);
  std::lock_guard<std::mutex> lock(mutex);
  (*roots)[path] = root;
  return root;
}

bool IsRootOf(const Fd& root, const std::string& path) {
  struct stat held, named;
  return ::fstat(root.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

int OpenFolderBeneath(int root, const std::vector<std::string>& components) {
  if (components.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (!g_without_openat2.load(std::memory_order_relaxed)) {
    std::string relative;
    for (const std::string& component : components) {
      if (!relative.empty()) relative += '/';
      relative += component;
    }
    const int fd = OpenAt2(root, relative);
    if (fd >= 0) return fd;
    if (errno == ENOSYS) {
      g_without_openat2.store(true, std::memory_order_relaxed);
    } else if (errno != ENOENT && errno != EPERM) {
      // A link (ELOOP), a file on the way (ENOTDIR), no permission: the walk
      // would end the same way. ENOENT may be a difference of letter case
      // only, and EPERM a sandbox that refuses openat2 itself.
      return -1;
    }
  }
  return Walk(root, components);
}

int FindEntry(int folder, const std::string& name, std::string& found, struct stat& st) {
  found = name;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (auto match = FolderNames::Shared().Match(folder, name)) {
    if (::fstatat(folder, match->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found = std::move(*match);
      return 0;
    }
    if (errno != ENOENT) return errno;
  }
  return ENOENT;
}

int FindLikelyMissing(int folder, const FolderNames::Key& key, const std::string& name, std::string& found,
                      struct stat& st) {
  found = name;
  std::string spelling;
  switch (FolderNames::Shared().Lookup(key, name, spelling)) {
    case FolderNames::Indexed::kNone:
      return ENOENT;
    case FolderNames::Indexed::kMatched:
      // Gone since the last event: missing, as a lookup a moment later finds it.
      if (::fstatat(folder, spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      found = std::move(spelling);
      return 0;
    case FolderNames::Indexed::kUnknown:
      break;
  }
  return FindEntry(folder, name, found, st);
}

std::string Spelling(int folder, const std::string& name) {
  return FolderNames::Shared().Match(folder, name).value_or(name);
}

}  // namespace pallun::posix
