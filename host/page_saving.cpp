// Saving under --on-exists rename and into the object store (--store): the
// ways the upload page saves files beyond the component's own SaveAll.
#include <mutex>

#include "host/page_result.h"
#include "host/store_s3.h"
#include "platform/keyed_hash.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;
using posix::ToUtf8;

// Under --on-exists rename, the numbers tried after the name itself; past
// the last the search starts over at 2, for numbers freed meanwhile.
constexpr int kMaxRenameNumber = 9999;
// The names one request may try under --on-exists rename: one for each file
// to rename and this many besides. A request that uses them up saves none of
// its remaining files.
constexpr std::size_t kSpareRenameTries = 1000;
// The names whose next number is kept; a table that fills is emptied.
constexpr std::size_t kMaxRenameHints = 4096;

// "photo.jpg" as the n-th candidate: "photo (2).jpg"; a name without an
// extension (or of a leading dot only) gets the number at its end.
Text NumberedName(const Text& name, int n) {
  const std::size_t dot = name.rfind(u'.');
  const Text suffix = u" (" + text::Decimal(n) + u")";
  if (dot == Text::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// The number to try next for each name of each upload folder under
// --on-exists rename, for the whole process: a name's numbers are handed out
// one by one, so a request never tries again a number that an earlier file
// (of its own or of another request) took, and uploads of one name at once
// try different numbers. Names are told apart as the platform tells them,
// without regard to letter case.
class RenameNumbers {
 public:
  // The number to try for the name (1: the name itself), and the next one
  // after it for the following call.
  int Take(const Text& folder, const Text& name) {
    Text key = posix::SimpleLowercase(folder + u'\0' + name);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = next_.find(key);
    if (it == next_.end()) {
      if (next_.size() >= kMaxRenameHints) next_.clear();
      it = next_.emplace(std::move(key), 1).first;
    }
    const int n = it->second > kMaxRenameNumber ? 2 : it->second;
    it->second = n + 1;
    return n;
  }

 private:
  std::mutex mutex_;
  KeyedMap<Text, int> next_;
};

RenameNumbers& SharedRenameNumbers() {
  static RenameNumbers numbers;
  return numbers;
}

}  // namespace

// --on-exists rename: every file that SaveAll could not put into place
// (because a file of its name is there, or appeared meanwhile) is copied
// under a free name of "name", "name (2)", ...: the next number of the name
// (RenameNumbers), so each file costs about one try however many files of
// its name there are. The copy never replaces a file (the platform creates
// the destination exclusively), so two uploads of one name at once each get
// a name of their own. A request that has used up its tries (one per file
// and kSpareRenameTries) leaves its remaining files unsaved, each with its
// "exists" message, and records the refusal once as a CopyFile failure.
void SaveUnderFreeNames(const upload& object, FileSystem& fs, const PageSettings& settings, Result& result) {
  const Text folder = FolderPrefix(settings.up_to);
  std::vector<Row*> rows;
  for (Row& row : result.rows) {
    // Only a temporary file the object wrote and still holds is copied.
    if (!row.is_file || row.temp.empty() || row.saved_as || !object.TempFiles().contains(row.temp)) continue;
    if (!UsableName(LastPart(row.file_name))) continue;
    rows.push_back(&row);
  }
  std::size_t tries_left = rows.size() + kSpareRenameTries;
  RenameNumbers& numbers = SharedRenameNumbers();
  Text exists_description;
  for (Row* row : rows) {
    const Text name = LastPart(row->file_name);
    for (;;) {
      if (tries_left == 0) {
        // Every spare try found its name taken: the last of those refusals
        // stands for the files left.
        result.failures.push_back({"CopyFile", hr::FileAlreadyExists, exists_description});
        return;
      }
      --tries_left;
      const int n = numbers.Take(folder, name);
      const Text candidate = n == 1 ? name : NumberedName(name, n);
      try {
        fs.CopyFile(row->temp, folder + candidate, false);
        row->saved_as = candidate;
        row->renamed = n > 1;
        break;
      } catch (const Failure& failure) {
        if (failure.code() == hr::FileAlreadyExists) {
          exists_description = failure.description();
          continue;
        }
        result.failures.push_back({"CopyFile", failure.code(), failure.description()});
        break;
      }
    }
  }
}

// --store: the files SaveAll would have put into the upload folder go to the
// object store instead, each streamed from its temporary file under the
// store's prefix and its own name; savedAs is the object key. --on-exists
// applies to keys as to names: overwrite replaces the object; refuse first
// checks every key and saves nothing of the request when one is taken (a
// single PUT is also conditional, If-None-Match: *, so a key taken meanwhile
// is not replaced; a multipart upload has only the check before it); rename
// takes the key's next free number as the upload folder does.
StoreOutcome StoreFiles(const posix::PosixPlatform& platform, const upload& object, const PageSettings& settings,
                        Result& result) {
  StoreOutcome outcome;
  store::ObjectStore& objects = *settings.store;
  std::vector<Row*> rows;
  for (Row& row : result.rows) {
    if (!row.is_file || row.temp.empty() || !object.TempFiles().contains(row.temp)) continue;
    if (!UsableName(LastPart(row.file_name))) continue;
    rows.push_back(&row);
  }
  auto host_path = [&](const Row& row) { return posix::ResolvePath(platform.settings(), row.temp, platform).string(); };
  auto unavailable = [&](std::string error) {
    outcome.unavailable = true;
    outcome.error = std::move(error);
    return outcome;
  };
  if (settings.on_exists == OnExists::Refuse) {
    for (Row* row : rows) {
      bool exists = false;
      std::string error;
      const std::string key = objects.KeyOf(ToUtf8(LastPart(row->file_name)));
      if (objects.Exists(key, exists, error) != store::PutOutcome::Stored) return unavailable(error);
      if (exists) outcome.exists.push_back(static_cast<std::size_t>(row - result.rows.data()));
    }
    if (!outcome.exists.empty()) return outcome;
  }
  std::size_t tries_left = rows.size() + kSpareRenameTries;
  RenameNumbers& numbers = SharedRenameNumbers();
  const Text folder = u"s3:" + FromUtf8(objects.KeyOf(""));
  for (Row* row : rows) {
    const Text name = LastPart(row->file_name);
    const std::string path = host_path(*row);
    for (;;) {
      int n = 1;
      if (settings.on_exists == OnExists::Rename) {
        if (tries_left == 0) {
          outcome.exists.push_back(static_cast<std::size_t>(row - result.rows.data()));
          break;
        }
        --tries_left;
        n = numbers.Take(folder, name);
      }
      const std::string key = objects.KeyOf(ToUtf8(n == 1 ? name : NumberedName(name, n)));
      std::string error;
      const store::PutOutcome put = objects.PutFile(key, path, settings.on_exists != OnExists::Overwrite, error);
      if (put == store::PutOutcome::Unavailable) return unavailable(error);
      if (put == store::PutOutcome::Stored) {
        row->saved_as = FromUtf8(key);
        row->renamed = n > 1;
        break;
      }
      if (settings.on_exists != OnExists::Rename) {
        outcome.exists.push_back(static_cast<std::size_t>(row - result.rows.data()));
        break;
      }
    }
  }
  return outcome;
}

}  // namespace pallun::host::serve
