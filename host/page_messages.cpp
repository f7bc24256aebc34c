// What the host derives from the component's error log and names: each
// message's stable code, found by matching the fixed texts, the row it
// concerns, found by the order in which GetInfo and SaveAll record them, the
// English gloss, and the component's own rules for names. This is the one
// file of the upload page that reads the component's fixed texts and name
// rules (results/, storage/).
#include <algorithm>

#include "host/page_result.h"
#include "host/page_texts.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun::host::serve {

namespace {

// The stable code of a message of the error log: one per fixed message, and
// "failure" for the description of a failure the component caught.
std::string_view CodeOf(TextView message) {
  auto starts = [&](TextView prefix) { return message.substr(0, prefix.size()) == prefix; };
  auto ends = [&](TextView suffix) {
    return message.size() >= suffix.size() && message.substr(message.size() - suffix.size()) == suffix;
  };
  if (message == messages::kBadTempFolder) return "bad_temp_folder";
  if (message == messages::kNoSaveFolder) return "no_save_folder";
  if (message == messages::kChooseFile) return "no_file_chosen";
  if (starts(u".") && ends(messages::kTypeNotAllowed)) return "extension_refused";
  if (starts(messages::kSizeOverLimit)) return "too_large";
  if (message == messages::kTempWriteFailed) return "temp_write_failed";
  if (message == messages::kFileExists) return "exists";
  if (message == messages::kNotAFile) return "not_a_file";
  if (message == messages::kNoSuchField) return "no_such_field";
  return "failure";
}

}  // namespace

Text FolderPrefix(const Text& folder) { return paths::FolderPrefix(folder); }
Text LastPart(const Text& path) { return paths::AfterLastSlash(path); }
bool UsableName(TextView name) { return paths::UsableFileName(name); }

// The English gloss of a message, with the extension or the limit it carries.
Text GlossOf(const Message& m) {
  const Text& gloss = *Gloss(m.code);
  const TextView message = m.text;
  if (m.code == "extension_refused") {
    const TextView ext = message.substr(0, message.size() - TextView(messages::kTypeNotAllowed).size());
    return gloss + u" (" + Text(ext) + u")";
  }
  if (m.code == "too_large") return gloss + u": " + Text(message.substr(TextView(messages::kSizeOverLimit).size()));
  return gloss;
}

// What a message means to the visitor, in the page's language: a fixed
// message as it stands on the Chinese page, its English text on the
// English one; the description of a failure the component caught (a
// platform's text, in Chinese) is said in plain words in both.
Text ReasonOf(const Message& m, PageLanguage language) {
  if (m.code == "failure") return Say(language, "reason_failure");
  if (language == PageLanguage::English) return GlossOf(m);
  return m.text;
}

// The rows whose key was taken get the component's "exists" message, as
// SaveAll gives it for a name taken in the upload folder.
void AddExistsMessages(const StoreOutcome& outcome, Result& result) {
  for (const std::size_t index : outcome.exists) {
    Row& row = result.rows[index];
    Message m{Text(messages::kFileExists), "exists", static_cast<std::int32_t>(index), LastPart(row.file_name), false};
    if (!row.message) row.message = result.messages.size();
    result.messages.push_back(std::move(m));
  }
  if (!outcome.exists.empty()) {
    result.saved = false;
    if (result.status == 200) result.status = 422;
  }
}

// Each message of the log with its code, and the row it concerns where that
// can be told: GetInfo records one refusal per refused file part and SaveAll
// one per file it could not save, both in the order of the rows.
//
// A message that is the description of a disk-full failure (by the failure
// code the object recorded beside it) is the server's condition, not the
// client's: it gets the code disk_full, and the answer is 507.
void AttributeMessages(const std::vector<Text>& log, const std::vector<std::uint32_t>& codes, std::size_t from_getinfo,
                       Result& result) {
  std::size_t next_refused = 0, next_unsaved = 0;
  auto next_row = [&](std::size_t& cursor, auto&& wanted) -> Row* {
    while (cursor < result.rows.size() && !wanted(result.rows[cursor])) ++cursor;
    return cursor < result.rows.size() ? &result.rows[cursor++] : nullptr;
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    Message m{log[i], CodeOf(log[i]), std::nullopt, std::nullopt, false};
    if (i < codes.size() && codes[i] == hr::DiskFull) m.code = "disk_full";
    Row* row = nullptr;
    if (i < from_getinfo) {
      if (m.code != "failure" && m.code != "bad_temp_folder" && m.code != "no_save_folder") {
        row = next_row(next_refused, [](const Row& r) { return r.is_file && r.temp.empty(); });
      }
    } else {
      // SaveAll: the files it had a temporary file for and did not copy. A
      // failure it caught ends it at that file.
      row = next_row(next_unsaved, [](const Row& r) { return !r.temp.empty() && (!r.saved_as || r.renamed); });
    }
    if (row) {
      m.field = static_cast<std::int32_t>(row - result.rows.data());
      if (!row->message) row->message = result.messages.size();
      if (m.code == "exists") m.file = LastPart(row->file_name);
      if (m.code == "exists" && row->saved_as) m.resolved = true;
    }
    result.messages.push_back(std::move(m));
  }
  // A message of a row that was saved under a new name after all is resolved too.
  for (Message& m : result.messages) {
    if (m.field && result.rows[static_cast<std::size_t>(*m.field)].saved_as) m.resolved = true;
  }
  const bool parse_failed =
      std::any_of(result.messages.begin(), result.messages.begin() + static_cast<long>(from_getinfo),
                  [](const Message& m) { return m.code == "failure"; });
  const bool all_resolved =
      std::all_of(result.messages.begin(), result.messages.end(), [](const Message& m) { return m.resolved; });
  // Saved means files were: a form with no file part saved nothing.
  const bool any_file = std::any_of(result.rows.begin(), result.rows.end(), [](const Row& r) { return r.is_file; });
  result.saved = any_file && all_resolved && result.failures.empty();
  result.no_file = !any_file && result.messages.empty() && result.failures.empty();
  const bool disk_full = std::any_of(result.messages.begin(), result.messages.end(),
                                     [](const Message& m) { return m.code == "disk_full"; }) ||
                         std::any_of(result.failures.begin(), result.failures.end(),
                                     [](const PageFailure& f) { return f.code == hr::DiskFull; });
  result.status = disk_full ? 507 : parse_failed ? 400 : result.saved || result.no_file ? 200 : 422;
}

}  // namespace pallun::host::serve
