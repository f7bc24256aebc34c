// The start-up sweep: see serve_sweep.h.
#include "host/serve_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/beneath.h"

namespace pallun::host::serve {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Names listed in a log line, at most this many; the rest are counted.
constexpr std::size_t kNamesShown = 20;

// Shared by the sweeps of both folders: full paths of what went, and paths with the system's error
// text for what did not.
struct Swept {
  std::vector<std::string> removed;
  std::vector<std::string> failed;
};

// Removes the regular files of `folder` (opened without following a link)
// whose names `wanted` picks, with one name, of this user and, for
// unfinished copies, without permission bits.
template <class Wanted>
void SweepFolder(const std::filesystem::path& folder, Wanted&& wanted, Swept& swept) {
  // Stays open for the whole sweep: the later look-ups and removals are relative to this
  // descriptor, so renaming the folder meanwhile cannot turn them to another one.
  posix::Fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) {
    swept.failed.push_back(folder.string() + " (" + std::strerror(errno) + ")");
    return;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and `at` stays usable after the listing.
  const int listed = ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!dir) {
    if (listed >= 0) ::close(listed);
    swept.failed.push_back(folder.string() + " (" + std::strerror(errno) + ")");
    return;
  }
  // Names are gathered first and removed after the listing has ended, so no entry disappears under
  // readdir.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // With no stat at hand, `wanted` judges the name alone; the second loop asks again with the
    // file's mode.
    if (wanted(name, nullptr)) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat did not follow links, so a symbolic link fails S_ISREG here, and a file with a
    // second hard link is left alone.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || !wanted(name, &st)) continue;
    if (::unlinkat(at.get(), name.c_str(), 0) == 0) {
      swept.removed.push_back((folder / name).string());
    } else if (errno != ENOENT) {
      swept.failed.push_back((folder / name).string() + " (" + std::strerror(errno) + ")");
    }
  }
}

// Device and inode decide, so two spellings of one folder, or a link to it, count as the same. If
// either cannot be examined, the paths are compared as text.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// With 23 names, the first 20 are listed, followed by " and 3 more".
std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesShown) out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

}  // namespace

// For "photo123456789_2" the suffix "_2" is cut, end becomes 14, and the nine characters from
// index 5 must be digits with the first not 0.
bool IsPageTempName(const std::string& name) {
  // [field name] [1-9][0-9]{8} [_N, N of 2 or more, no leading zero]
  std::size_t end = name.size();
  const std::size_t underscore = name.rfind('_');
  if (underscore != std::string::npos && underscore + 1 < name.size() && name[underscore + 1] != '0') {
    bool digits = true;
    for (std::size_t i = underscore + 1; i < name.size(); ++i) digits = digits && IsDigit(name[i]);
    if (digits && name.size() - underscore - 1 <= 10) end = underscore;
  }
  // Also keeps the unsigned `end - 9` below from wrapping around.
  if (end < 9) return false;
  for (std::size_t i = end - 9; i < end; ++i) {
    if (!IsDigit(name[i])) return false;
  }
  return name[end - 9] != '0';
}

// The length of 28 is checked first, which keeps the comparison at offset 24 in range. Upper-case
// hex digits do not match.
bool IsUnfinishedCopyName(const std::string& name) {
  // .pallun-XXXXXXXXXXXXXXXX.tmp
  if (name.size() != 8 + 16 + 4 || name.compare(0, 8, ".pallun-") != 0 || name.compare(24, 4, ".tmp") != 0)
    return false;
  for (std::size_t i = 8; i < 24; ++i) {
    if (!IsHex(name[i])) return false;
  }
  return true;
}

bool IsSpoolName(const std::string& name) {
  // .pallun-spool-XXXXXX (mkstemp's six characters)
  return name.size() == 14 + 6 && name.compare(0, 14, ".pallun-spool-") == 0;
}

std::vector<std::string> SweepLeftovers(const std::filesystem::path& temp_folder,
                                        const std::filesystem::path& upload_folder) {
  Swept swept;
  // An unfinished copy has no permission bits yet: a file saved under such
  // a name by a client keeps the mode it was written with.
  auto copy = [](const std::string& name, const struct stat* st) {
    return IsUnfinishedCopyName(name) && (!st || (st->st_mode & 07777) == 0);
  };
  // In a shared folder a saved "report123456789" would look just like a temporary file, hence the
  // narrower search.
  const bool one_folder = SameFolder(temp_folder, upload_folder);
  std::vector<std::string> lines;
  if (one_folder) {
    lines.push_back(
        "pallun serve: the temporary folder is the upload folder: temporary files of an earlier run are "
        "not looked for there");
  }
  SweepFolder(
      temp_folder,
      [&](const std::string& name, const struct stat* st) {
        return copy(name, st) || IsSpoolName(name) || (!one_folder && IsPageTempName(name));
      },
      swept);
  // Spool names and temporary names are not looked for in a separate upload folder.
  if (!one_folder) SweepFolder(upload_folder, copy, swept);
  if (!swept.removed.empty()) {
    lines.push_back("pallun serve: removed " + std::to_string(swept.removed.size()) +
                    " partial file(s) an earlier run left: " + Listed(swept.removed));
  }
  if (!swept.failed.empty()) {
    lines.push_back("pallun serve: could not remove partial file(s) an earlier run left: " + Listed(swept.failed));
  }
  return lines;
}

}  // namespace pallun::host::serve
