// The component's error log as the upload page's messages: each entry's
// code in the answer (by the entry's stable code), the row it concerns (by
// the field the entry names), what it means to the visitor, and the
// verdict the messages make.
#include <algorithm>
#include <unordered_map>

#include "host/page_result.h"
#include "host/page_texts.h"

namespace pallun::host::serve {

std::string_view AnswerCode(std::string_view entry_code) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {error_code::kBadTempFolder, "bad_temp_folder"},
      {error_code::kNoSaveFolder, "no_save_folder"},
      {error_code::kNoFile, "no_file_chosen"},
      {error_code::kExtRefused, "extension_refused"},
      {error_code::kTooLarge, "too_large"},
      {error_code::kTempWriteFailed, "temp_write_failed"},
      {error_code::kFileExists, "exists"},
      {error_code::kNotAFile, "not_a_file"},
      {error_code::kNoSuchField, "no_such_field"},
  };
  for (const auto& [component, answer] : kCodes) {
    if (entry_code == component) return answer;
  }
  return "failure";
}

namespace {

// The code a message of the upload page has: its entry's, and "disk_full"
// for a disk-full failure the component caught.
std::string_view MessageCode(const ErrorEntry& entry) {
  if (entry.failure == hr::DiskFull) return "disk_full";
  return AnswerCode(entry.code);
}

}  // namespace

// The English gloss of a message, with the extension or the limit it carries.
Text GlossOf(const Message& m) { return *Gloss(m.code) + GlossDetail(m); }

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
    Message m{ExistsText(), "exists", static_cast<std::int32_t>(index), LastPart(row.file_name), false, {}};
    if (!row.message) row.message = result.messages.size();
    result.messages.push_back(std::move(m));
  }
  if (!outcome.exists.empty()) {
    result.saved = false;
    if (result.status == 200) result.status = 422;
  }
}

// Each entry of the error log as a message with the answer's code, and the
// row it concerns where that can be told: GetInfo records one refusal per
// refused file part and SaveAll one per file it could not save, each naming
// its field; the rows of one name are taken in their order. A failure SaveAll
// caught names no field: it ends SaveAll at the next file it had not saved.
//
// A message that is the description of a disk-full failure (by the failure
// code the object recorded beside it) is the server's condition, not the
// client's: it gets the code disk_full, and the answer is 507.
void AttributeMessages(const std::vector<ErrorEntry>& log, std::size_t from_getinfo, Result& result) {
  std::unordered_map<TextView, std::vector<std::size_t>> rows_named;
  for (std::size_t i = 0; i < result.rows.size(); ++i) rows_named[result.rows[i].name].push_back(i);
  // Per phase (GetInfo, SaveAll), per name: how far its rows are taken.
  std::unordered_map<TextView, std::size_t> taken[2];
  std::vector<bool> claimed(result.rows.size(), false);
  auto refused = [](const Row& r) { return r.is_file && r.temp.empty(); };
  auto unsaved = [](const Row& r) { return !r.temp.empty() && (!r.saved_as || r.renamed); };
  auto next_named = [&](int phase, TextView name, auto&& wanted) -> Row* {
    const auto rows = rows_named.find(name);
    if (rows == rows_named.end()) return nullptr;
    std::size_t& at = taken[phase][name];
    while (at < rows->second.size() && !wanted(result.rows[rows->second[at]])) ++at;
    return at < rows->second.size() ? &result.rows[rows->second[at++]] : nullptr;
  };
  std::size_t next_unsaved = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const ErrorEntry& entry = log[i];
    Message m{entry.text, MessageCode(entry), std::nullopt, std::nullopt, false, entry.detail};
    Row* row = nullptr;
    if (i < from_getinfo) {
      if (!entry.field.empty()) row = next_named(0, entry.field, refused);
    } else if (!entry.field.empty()) {
      row = next_named(1, entry.field, unsaved);
    } else {
      while (next_unsaved < result.rows.size() && (claimed[next_unsaved] || !unsaved(result.rows[next_unsaved])))
        ++next_unsaved;
      if (next_unsaved < result.rows.size()) row = &result.rows[next_unsaved++];
    }
    if (row) {
      const auto index = static_cast<std::size_t>(row - result.rows.data());
      if (i >= from_getinfo) claimed[index] = true;
      m.field = static_cast<std::int32_t>(index);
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
