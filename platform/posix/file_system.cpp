// Windows file-system semantics over host directories: path resolution, the
// file-system object (FileExists, CopyFile, DeleteFile) and file output. Every
// operation works on the file's name in a descriptor of the folder that holds
// it, opened beneath the drive root (beneath.h), so no symbolic link on the
// way is followed and the folder cannot change under it. A file-system object
// opens each folder once and holds it for its later operations.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // FICLONE
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/beneath.h"
#include "platform/posix/folder_names.h"
#include "platform/posix/posix_platform.h"
#include "platform/windows_names.h"

namespace pallun::posix {

namespace {

using FailFn = std::function<Failure(std::uint32_t)>;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// A Windows path as the host sees it, resolved lexically.
struct HostPath {
  std::string root;                  // the drive's host folder
  std::vector<std::string> folders;  // the components below it, but the last
  std::string leaf;                  // the last component; empty when the path is the drive root
};

HostPath Resolve(const Settings& settings, const Text& windows_path, const FailFn& fail) {
  TextView rest = windows_path;
  // \\server\share and \\?\ forms name no drive of ours.
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) throw fail(hr::PathNotFound);

  char letter = settings.current_drive;
  if (rest.size() >= 2 && rest[1] == u':' && AsciiUpper(rest[0]) >= u'A' && AsciiUpper(rest[0]) <= u'Z') {
    letter = static_cast<char>(AsciiUpper(rest[0]));
    rest.remove_prefix(2);
  }
  letter = static_cast<char>(AsciiUpper(static_cast<char16_t>(letter)));
  auto drive = settings.drives.find(letter);
  if (drive == settings.drives.end()) drive = settings.drives.find(static_cast<char>(letter - 'A' + 'a'));
  if (drive == settings.drives.end()) throw fail(hr::PathNotFound);

  // Resolve lexically first, as Windows does before it looks at the names;
  // ".." never climbs above the drive's root.
  const std::vector<TextView> components = ResolveComponents(rest);
  HostPath host;
  host.root = drive->second.empty() ? std::string(1, '.') : drive->second.native();
  host.folders.reserve(components.size());
  for (TextView component : components) {
    if (IsRefusedName(component)) throw fail(hr::BadFileName);
    host.folders.push_back(ToUtf8(component));
  }
  if (!host.folders.empty()) {
    host.leaf = std::move(host.folders.back());
    host.folders.pop_back();
  }
  return host;
}

// The failure of opening a path's folder.
std::uint32_t FolderCode(int error) {
  if (error == ENOENT || error == ENOTDIR) return hr::PathNotFound;
  if (error == EXDEV) return hr::PermissionDenied;  // would leave the drive
  return CodeOfErrno(error);
}

// A folder held open for one operation: the drive root itself, or a folder
// beneath it.
class HeldFolder {
 public:
  HeldFolder(std::shared_ptr<const Fd> root, Fd folder) : root_(std::move(root)), folder_(std::move(folder)) {}
  int get() const { return folder_.get() >= 0 ? folder_.get() : root_->get(); }
  // The folder's key (FolderNames::Key), where the stat that checked the
  // held descriptor read it; else null.
  const FolderNames::Key* key() const { return has_key_ ? &key_ : nullptr; }
  void set_key(const FolderNames::Key& key) {
    key_ = key;
    has_key_ = true;
  }
  // The descriptor, to be shared by later operations.
  std::shared_ptr<const Fd> Share() && {
    if (folder_.get() < 0) return std::move(root_);
    return std::make_shared<const Fd>(std::move(folder_));
  }

 private:
  std::shared_ptr<const Fd> root_;
  Fd folder_;
  FolderNames::Key key_{};
  bool has_key_ = false;
};

// Opens the folder that holds the path's last component beneath the drive
// root (the root itself is the host's own choice, and may be reached through
// links). A missing folder fails as path not found, a symbolic link on the way
// as permission denied.
HeldFolder OpenFolder(const HostPath& path, const FailFn& fail) {
  // A file in the root itself: the root is opened by its path each time, so
  // that the operation on the file settles what is there.
  if (path.folders.empty()) {
    std::shared_ptr<const Fd> root = OpenRoot(path.root, true);
    if (!root) throw fail(FolderCode(errno));
    return HeldFolder(std::move(root), Fd());
  }
  // The root is held open across operations; a folder that is not found in it
  // is looked for once more in what the root's path names now, in case the
  // host's folder was made anew.
  std::shared_ptr<const Fd> root = OpenRoot(path.root);
  if (!root) throw fail(FolderCode(errno));
  Fd folder(OpenFolderBeneath(root->get(), path.folders));
  int error = folder.get() < 0 ? errno : 0;
  if (error == ENOENT && !IsRootOf(*root, path.root)) {
    root = OpenRoot(path.root, true);
    if (!root) throw fail(FolderCode(errno));
    folder.Reset(OpenFolderBeneath(root->get(), path.folders));
    error = folder.get() < 0 ? errno : 0;
  }
  if (error != 0) throw fail(FolderCode(error));
  return HeldFolder(std::move(root), std::move(folder));
}

// Writes every byte, resuming after partial writes and interruptions.
// Returns 0 or the errno of the failure.
int WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies the rest of `in` to the empty file `out`: a clone of the source's
// blocks where the file system shares them (reflink: no data is copied),
// else copy_file_range where the kernel can copy within itself, else read and
// write. Returns 0 or the errno of the failure.
int CopyData(int in, int out) {
#ifdef FICLONE
  if (::ioctl(out, FICLONE, in) == 0) return 0;
#endif
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) {
        // End of file, or a file system that reports nothing copied for a
        // file that has data: the read loop below settles which.
        kernel_copy = false;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
          errno == EPERM || errno == ETXTBSY) {
        kernel_copy = false;
        continue;
      }
      return errno;
    }
    std::array<unsigned char, 1 << 16> buffer;
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int error = WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) return error;
  }
}

// A name for the copy in progress; hidden, and unlikely to clash (creation
// uses O_EXCL and retries on a clash).
std::string TemporaryName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".pallun-%016llx.tmp", static_cast<unsigned long long>(random()));
  return name;
}

// The process's file-mode creation mask, read once (from /proc, which reads
// it without changing it; else by setting it and putting it back).
mode_t CreationMask() {
  static const mode_t mask = [] {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[128];
      unsigned value = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &value) == 1;
      std::fclose(status);
      if (found) return static_cast<mode_t>(value);
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return mask;
}

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(Settings settings) : settings_(std::move(settings)) {}

  bool FileExists(const Text& path) override {
    try {
      const HostPath host = Resolve(path);
      if (host.leaf.empty()) return false;  // the drive root
      const HeldFolder folder = OpenFolder(host);
      std::string name;
      struct stat st;
      return Look(folder, host.leaf, name, st) == 0 && S_ISREG(st.st_mode);
    } catch (...) {
      return false;
    }
  }

  // Opens the folder now and keeps it for this object's life (the held
  // folders below, never dropped to make room): every later operation on a
  // file in it works through this descriptor. Kept by the spelling it was
  // given; another spelling opens the folder as before.
  void KeepFolderOpen(const Text& folder) override {
    try {
      const HostPath host = Resolve(folder);
      std::vector<std::string> components = host.folders;
      if (!host.leaf.empty()) components.push_back(host.leaf);
      if (components.empty()) return;  // a drive root is held open already
      HostPath as_file{host.root, std::move(components), "x"};
      std::size_t kept = 0;
      for (const Held& held : held_) kept += held.kept ? 1 : 0;
      Held* held = Find(as_file);
      if ((held && held->kept) || kept >= kMostKept) return;
      if (held) {
        held->kept = true;
        return;
      }
      Hold(as_file, posix::OpenFolder(as_file, [this](std::uint32_t code) { return Fail(code); }), true);
    } catch (...) {
      // Only a hint: the operations open the folder themselves.
    }
  }

  // A folder is reported as FileNotFound, as FileExists reports no file
  // there: DeleteFile removes files only.
  void DeleteFile(const Text& path, bool force) override {
    const HostPath host = Resolve(path);
    if (host.leaf.empty()) throw Fail(hr::FileNotFound);
    const HeldFolder folder = OpenFolder(host);
    std::string name;
    struct stat st;
    if (int error = FindEntry(folder.get(), host.leaf, name, st)) throw Fail(EntryCode(error));
    if (S_ISDIR(st.st_mode)) throw Fail(hr::FileNotFound);
    // Read-only means the owner may not write it. A symbolic link is removed
    // itself; its target is never looked at.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && !force) throw Fail(hr::PermissionDenied);
    if (int error = FolderNames::Shared().Remove(folder.get(), name)) throw Fail(EntryCode(error));
  }

  void CopyFile(const Text& source, const Text& destination, bool overwrite) override {
    Transfer(source, destination, overwrite, false);
  }

  // A rename when source and destination share a file system; else, or when a
  // rename would not give what a copy gives, the copy and the removal.
  void MoveFile(const Text& source, const Text& destination, bool overwrite) override {
    if (!Transfer(source, destination, overwrite, true)) DeleteFile(source, true);
  }

 private:
  // The folders this object has opened, by the drive's folder and the
  // components below it (none: the drive root), closed with the object. A
  // page works in a handful of folders; at most kMostHeld are held, the
  // least recently used going first, besides at most kMostKept that were
  // asked for with KeepFolderOpen and stay for the object's life.
  struct Held {
    std::string root;
    std::vector<std::string> components;
    std::shared_ptr<const Fd> fd;
    bool kept = false;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kMostHeld = 32;
  static constexpr std::size_t kMostKept = 4;
  std::vector<Held> held_;
  std::uint64_t clock_ = 0;

  // Copies source to destination, or with `move` renames it there where that
  // leaves what a copy would; true when it was renamed. Every check runs as
  // for a copy and in the same order, so a move fails exactly where a copy
  // would.
  bool Transfer(const Text& source, const Text& destination, bool overwrite, bool move) {
    const HostPath from = Resolve(source);
    const HostPath to = Resolve(destination);

    // The source: a regular file, never followed through a symbolic link.
    if (from.leaf.empty()) throw Fail(hr::FileNotFound);
    const HeldFolder from_folder = OpenFolder(from);
    std::string from_name;
    Fd in;
    struct stat source_st;
    auto open_source = [&] {
      constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      from_name = from.leaf;
      in.Reset(::openat(from_folder.get(), from_name.c_str(), kSourceFlags));
      if (in.get() < 0 && errno == ENOENT) {
        // Missing under its own spelling: an entry that matches it without
        // regard to letter case, if one does.
        std::string spelling = Spelling(from_folder.get(), from.leaf);
        if (spelling != from_name) {
          from_name = std::move(spelling);
          in.Reset(::openat(from_folder.get(), from_name.c_str(), kSourceFlags));
        } else {
          errno = ENOENT;
        }
      }
      if (in.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) throw Fail(hr::FileNotFound);
        throw Fail(CodeOfErrno(errno));
      }
      if (::fstat(in.get(), &source_st) != 0) throw Fail(CodeOfErrno(errno));
      if (!S_ISREG(source_st.st_mode)) throw Fail(hr::FileNotFound);
    };
    // A move that ends as a rename needs no descriptor of the source: for a
    // regular file that Rename may take and that its owner may read (so that
    // the open would have succeeded), what lstat says of the name is all the
    // checks need, and Rename checks again that the name still names that
    // file. Anything else is opened here, so that it fails as a copy fails.
    const bool opened = !move || FindEntry(from_folder.get(), from.leaf, from_name, source_st) != 0 ||
                        !S_ISREG(source_st.st_mode) || (source_st.st_mode & S_IRUSR) == 0 || !Renamable(source_st);
    if (opened) open_source();

    // A destination that names a folder ("C:\up\" or the drive itself) is refused.
    if ((!destination.empty() && IsSeparator(destination.back())) || to.leaf.empty()) {
      throw Fail(hr::PermissionDenied);
    }

    // The destination, as it stands now (the move below settles races). An
    // existing file whose name differs only in letter case is the destination.
    const HeldFolder to_folder = OpenFolder(to);
    std::string to_name = to.leaf;
    auto check_destination = [&] {
      struct stat st;
      if (int error = Look(to_folder, to.leaf, to_name, st); error == 0) {
        if (S_ISDIR(st.st_mode)) throw Fail(hr::PermissionDenied);
        if (!overwrite) throw Fail(hr::FileAlreadyExists);
        // A read-only file is not replaced, as Windows refuses to copy over one.
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) throw Fail(hr::PermissionDenied);
      } else if (error != ENOENT) {
        throw Fail(CodeOfErrno(error));
      }
    };

    // A move that replaces nothing needs no look at the destination first:
    // the rename is exclusive (RENAME_NOREPLACE, and the name index's claim
    // refuses an entry in other letters), so it fails wherever something is
    // there, and only then is the destination looked at, to fail as a copy
    // would. Any other failure of the rename goes on to the copy, which
    // checks the destination first, as before.
    if (move && !opened && !overwrite) {
      if (Rename(from_folder, from_name, to_folder, to_name, source_st, overwrite)) return true;
      check_destination();
    } else {
      check_destination();
      if (move && Renamable(source_st) && Rename(from_folder, from_name, to_folder, to_name, source_st, overwrite)) {
        return true;
      }
    }
    if (!opened) open_source();

    // Copy to a fresh name in the destination folder, then move it into place,
    // so the destination never shows a partly written file. The copy has no
    // permission bits until it is complete, which tells a copy that a killed
    // process left unfinished from any file of that name (the host's
    // start-up sweep removes only those).
    const int folder = to_folder.get();
    const mode_t mode = source_st.st_mode & 0777 & ~CreationMask();
    FolderNames& names = FolderNames::Shared();
    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 16 && out.get() < 0; ++attempt) {
      const int error = names.Claim(
          folder, TemporaryName(), false,
          [&](const std::string& spelling) {
            out.Reset(::openat(folder, spelling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
            return out.get() < 0 ? errno : 0;
          },
          temporary);
      if (error != 0 && error != EEXIST) throw Fail(error == ENOENT ? hr::PathNotFound : CodeOfErrno(error));
    }
    if (out.get() < 0) throw Fail(hr::FileAlreadyExists);

    auto discard = [&](std::uint32_t code) {
      out.Reset();
      names.Remove(folder, temporary);
      return Fail(code);
    };
    if (int error = CopyData(in.get(), out.get())) throw discard(CodeOfErrno(error));
    // The copy keeps the source's modification time, as a Windows copy does.
    const struct timespec times[2] = {source_st.st_atim, source_st.st_mtim};
    ::futimens(out.get(), times);
    if (::fchmod(out.get(), mode) != 0) throw discard(CodeOfErrno(errno));
    if (int error = out.Close()) throw discard(CodeOfErrno(error));

    // The final name is claimed with the move into place: of this process's
    // copies to one name in different letters at once, one gets it.
    std::string spelling;
    const int error = names.Claim(
        folder, to_name, overwrite,
        [&](const std::string& final_name) {
          return PutInPlace(folder, temporary, folder, final_name, overwrite) ? 0 : errno;
        },
        spelling, FolderNames::Entry{folder, temporary, to_folder.key()}, to_folder.key());
    if (error != 0) throw discard(MoveCode(error));
    return false;
  }

  // Renames `from` to `to`: with `overwrite` replacing a file or a symbolic
  // link at `to` itself, never what a link points to; without it nothing
  // that appeared meanwhile is replaced (renameat2 RENAME_NOREPLACE, or
  // where the file system cannot rename without replacing, a hard link and
  // the removal of `from`). False, with errno, when it fails and nothing moved.
  static bool PutInPlace(int from_folder, const std::string& from, int to_folder, const std::string& to,
                         bool overwrite) {
    if (overwrite) return ::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0;
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return false;
    if (::unlinkat(from_folder, from.c_str(), 0) == 0) return true;
    // The source stays where it was: take back the second name.
    const int error = errno;
    ::unlinkat(to_folder, to.c_str(), 0);
    errno = error;
    return false;
  }

  // A file of our own with plain permission bits and no other name: one that
  // Rename may move, the result being what a copy followed by the source's
  // removal gives.
  static bool Renamable(const struct stat& st) {
    return (st.st_mode & ~(S_IFMT | 0777)) == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
  }

  // Renames the checked source, which Renamable allows, to the destination
  // (on the same file system, or the rename fails). Returns false, with
  // nothing changed, whenever it cannot; the caller then copies, which
  // reports any failure as a copy does.
  static bool Rename(const HeldFolder& from, const std::string& from_name, const HeldFolder& to,
                     const std::string& to_name, const struct stat& source_st, bool overwrite) {
    // The final name is claimed with the rename, as for a copy; where the
    // source cannot be removed the second name is taken back, so that the
    // copy, and the removal's failure, go as they would have.
    const int from_folder = from.get();
    const int to_folder = to.get();
    std::string spelling;
    return FolderNames::Shared().Claim(
               to_folder, to_name, overwrite,
               [&](const std::string& final_name) {
                 // The name must still name the file checked above; asked
                 // here, the last step before the rename.
                 struct stat now;
                 if (::fstatat(from_folder, from_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                 if (now.st_dev != source_st.st_dev || now.st_ino != source_st.st_ino) return ESTALE;
                 return PutInPlace(from_folder, from_name, to_folder, final_name, overwrite) ? 0 : errno;
               },
               spelling, FolderNames::Entry{from_folder, from_name, from.key()}, to.key()) == 0;
  }

  // A lookup in a held folder: a destination's, through the folder's index
  // where its key is known.
  static int Look(const HeldFolder& folder, const std::string& name, std::string& found, struct stat& st) {
    return folder.key() ? FindLikelyMissing(folder.get(), *folder.key(), name, found, st)
                        : FindEntry(folder.get(), name, found, st);
  }

  HostPath Resolve(const Text& path) const {
    return posix::Resolve(settings_, path, [this](std::uint32_t code) { return Fail(code); });
  }
  // The folder that holds the path's file: the one this object holds for the
  // same drive and components, else opened beneath the drive root as
  // posix::OpenFolder opens it, and held for later operations.
  //
  // A held descriptor is the folder as it was when it was opened: what
  // openat2 gave at that moment, with no link on the way. Whatever becomes
  // of the path afterwards, the descriptor still names that folder, never
  // what a link put in its place points to; a folder renamed away and
  // replaced keeps being worked on where it went, as an open Windows handle
  // would. A folder opened later (another path, another object) is resolved
  // anew and refuses a link it meets. A held folder that has been removed
  // (no links left) is opened again, so that one made anew under its name
  // is found, as it would be by an object that held nothing.
  HeldFolder OpenFolder(const HostPath& path) {
    if (Held* held = Find(path)) {
      struct stat st;
      if (::fstat(held->fd->get(), &st) == 0 && st.st_nlink > 0) {
        held->used = ++clock_;
        HeldFolder folder(held->fd, Fd());
        folder.set_key(FolderNames::KeyOf(st));
        return folder;
      }
      const bool kept = held->kept;
      held_.erase(held_.begin() + (held - held_.data()));
      return Hold(path, posix::OpenFolder(path, [this](std::uint32_t code) { return Fail(code); }), kept);
    }
    return Hold(path, posix::OpenFolder(path, [this](std::uint32_t code) { return Fail(code); }), false);
  }

  Held* Find(const HostPath& path) {
    for (Held& held : held_) {
      if (held.components == path.folders && held.root == path.root) return &held;
    }
    return nullptr;
  }

  // Holds the folder just opened for `path`, dropping the least recently
  // used one that was not kept where kMostHeld are held.
  HeldFolder Hold(const HostPath& path, HeldFolder opened, bool kept) {
    std::shared_ptr<const Fd> fd = std::move(opened).Share();
    if (!kept && held_.size() >= kMostHeld) {
      auto oldest = held_.end();
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (!it->kept && (oldest == held_.end() || it->used < oldest->used)) oldest = it;
      }
      if (oldest == held_.end()) return HeldFolder(std::move(fd), Fd());
      held_.erase(oldest);
    }
    held_.push_back({path.root, path.folders, fd, kept, ++clock_});
    return HeldFolder(std::move(fd), Fd());
  }
  Failure Fail(std::uint32_t code) const { return Failure(code, DescribeCode(code, settings_.language)); }

  // A file missing from a folder that is there.
  static std::uint32_t EntryCode(int error) { return error == ENOENT ? hr::FileNotFound : CodeOfErrno(error); }

  // The folder vanished between the copy and the move.
  static std::uint32_t MoveCode(int error) {
    if (error == ENOENT) return hr::PathNotFound;
    return CodeOfErrno(error);
  }

  Settings settings_;
};

}  // namespace

std::uint32_t CodeOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return hr::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
      return hr::PermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return hr::FileAlreadyExists;
    case ENOTDIR:
      return hr::PathNotFound;
    case ENOENT:
      return hr::FileNotFound;
    case ENAMETOOLONG:
      return hr::BadFileName;
    case EIO:
      return hr::DeviceIO;
    case ENOMEM:
      return hr::OutOfMemory;
    default:
      return hr::PathFileAccess;
  }
}

std::filesystem::path ResolvePath(const Settings& settings, const Text& windows_path, const Platform& platform) {
  const HostPath host =
      Resolve(settings, windows_path, [&platform](std::uint32_t code) { return platform.Fail(code); });
  std::string result = host.root;
  for (const std::string& component : host.folders) {
    if (result.back() != '/') result += '/';
    result += component;
  }
  if (!host.leaf.empty()) {
    if (result.back() != '/') result += '/';
    result += host.leaf;
  }
  return std::filesystem::path(std::move(result));
}

std::shared_ptr<FileSystem> PosixPlatform::CreateFileSystem() { return std::make_shared<PosixFileSystem>(settings_); }

namespace {

// The create of file output, in the held folder `at` under the entry `name`:
// O_EXCL: anything at the path, a symbolic link included, fails the create
// (EEXIST); only with `replace` is an existing file truncated, where
// O_NOFOLLOW makes a link fail (ELOOP) instead of being written through.
// O_NONBLOCK keeps a planted FIFO from hanging the open; it changes nothing
// for a regular file. A file created here is a regular file of its own; only
// something that was already at the path needs the check of what it is.
// `access` is O_WRONLY or O_RDWR; `created` tells whether the file is new.
// The entry is claimed under the folder's name index (FolderNames::Claim): an
// existing entry whose name differs only in letter case is `leaf`'s, and
// `name` is set to the spelling created or replaced.
Fd CreateIn(int at, const std::string& leaf, bool replace, int access, bool& created, const FailFn& fail,
            std::string& name) {
  Fd fd;
  created = false;
  const int error = FolderNames::Shared().Claim(
      at, leaf, replace,
      [&](const std::string& spelling) {
        fd.Reset(::openat(at, spelling.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        created = fd.get() >= 0;
        if (created) return 0;
        // Only the create enters the index; truncating a file changes no name.
        if (errno == EEXIST && replace) {
          fd.Reset(
              ::openat(at, spelling.c_str(), access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
          return fd.get() < 0 ? errno : 0;
        }
        return errno;
      },
      name);
  if (error == EEXIST) throw fail(hr::FileAlreadyExists);
  if (error != 0) throw fail(error == ENOENT ? hr::PathNotFound : CodeOfErrno(error));
  if (!created) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw fail(CodeOfErrno(errno));
    if (!S_ISREG(st.st_mode)) throw fail(hr::PermissionDenied);
  }
  return fd;
}

}  // namespace

void PosixPlatform::WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) {
  const FailFn fail = [this](std::uint32_t code) { return Fail(code); };
  const HostPath host = Resolve(settings_, path, fail);
  // The drive root is a folder: it is there already, and is no file to replace.
  if (host.leaf.empty()) throw Fail(replace ? hr::PermissionDenied : hr::FileAlreadyExists);
  const HeldFolder folder = OpenFolder(host, fail);
  // An existing entry whose name differs only in letter case is the path's.
  const int at = folder.get();
  bool created = false;
  std::string name;
  Fd fd = CreateIn(at, host.leaf, replace, O_WRONLY, created, fail, name);
  int error = WriteAll(fd.get(), data.data(), data.size());
  if (int close_error = fd.Close(); error == 0) error = close_error;
  if (error != 0) {
    // A partial file of our own is not left behind; one that was there is.
    if (created) FolderNames::Shared().Remove(at, name);
    throw Fail(CodeOfErrno(error));
  }
}

int OpenNewFile(const Settings& settings, const Text& path, bool replace, const Platform& platform, int& folder,
                std::string& name) {
  const FailFn fail = [&platform](std::uint32_t code) { return platform.Fail(code); };
  const HostPath host = Resolve(settings, path, fail);
  if (host.leaf.empty()) throw fail(replace ? hr::PermissionDenied : hr::FileAlreadyExists);
  const HeldFolder held = OpenFolder(host, fail);
  bool created = false;
  Fd fd = CreateIn(held.get(), host.leaf, replace, O_RDWR, created, fail, name);
  // The output removes the file by its entry in this folder, whatever
  // becomes of the path's folders meanwhile.
  folder = ::fcntl(held.get(), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) {
    const int error = errno;
    if (created) FolderNames::Shared().Remove(held.get(), name);
    throw fail(CodeOfErrno(error));
  }
  return fd.Release();
}

}  // namespace pallun::posix
