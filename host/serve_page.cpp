#include "host/serve_page.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "component/upload.h"
#include "host/assets.h"
#include "host/json_text.h"
#include "host/page_context.h"
#include "host/serve_checks.h"
#include "host/serve_files.h"
#include "host/store_s3.h"
#include "platform/keyed_hash.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;
using posix::ToUtf8;

// A page is cut into pieces of about this size.
constexpr std::size_t kPieceSize = 32 * 1024;

// A text value longer than this (in code units) is written a slice at a
// time, so that no piece of the answer holds a long value whole.
constexpr std::size_t kValueSlice = 16 * 1024;

// The end of the slice of `text` that begins at `from`: kValueSlice code
// units on, or one more where that would part a surrogate pair.
std::size_t SliceEnd(TextView text, std::size_t from) {
  std::size_t end = std::min(text.size(), from + kValueSlice);
  if (end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) ++end;
  return end;
}

// Under --on-exists rename, the numbers tried after the name itself; past
// the last the search starts over at 2, for numbers freed meanwhile.
constexpr int kMaxRenameNumber = 9999;
// The names one request may try under --on-exists rename: one for each file
// to rename and this many besides. A request that uses them up saves none of
// its remaining files.
constexpr std::size_t kSpareRenameTries = 1000;
// The names whose next number is kept; a table that fills is emptied.
constexpr std::size_t kMaxRenameHints = 4096;

// ------------------------------------------------------------------ text

Text U(std::string_view utf8) { return FromUtf8(utf8); }

Text Number(std::int64_t n) { return text::Decimal(n); }

void AppendReference(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "&#%u;", static_cast<unsigned>(c));
  out += buffer;
}

std::string_view Asset(std::string_view name) {
  auto data = assets::Find(name);
  if (!data) throw std::logic_error("asset missing from the build: " + std::string(name));
  return *data;
}

// The texts of both languages and the English glosses of the fixed messages
// (host/assets/texts.json), read once.
struct Texts {
  std::map<std::string, Text, std::less<>> zh, en, glosses;
  // Each language's texts as JSON for the form's script.
  std::string zh_json, en_json;
};

Texts ReadTexts() {
  Texts t;
  const auto all = nlohmann::json::parse(Asset("texts.json"));
  for (const auto& [key, value] : all.at("zh").items()) t.zh[key] = U(value.get<std::string>());
  for (const auto& [key, value] : all.at("en").items()) t.en[key] = U(value.get<std::string>());
  for (const auto& [key, value] : all.at("glosses").items()) t.glosses[key] = U(value.get<std::string>());
  t.zh_json = all.at("zh").dump();
  t.en_json = all.at("en").dump();
  return t;
}

const Texts& LoadedTexts() {
  static const Texts texts = ReadTexts();
  return texts;
}

const Text& Say(PageLanguage language, std::string_view key) {
  const Texts& t = LoadedTexts();
  const auto& table = language == PageLanguage::English ? t.en : t.zh;
  auto it = table.find(key);
  if (it == table.end()) throw std::logic_error("no page text " + std::string(key));
  return it->second;
}

// A text with its {name} placeholders filled in.
Text Fill(const Text& pattern, std::initializer_list<std::pair<const char*, Text>> values) {
  Text out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const std::size_t open = pattern.find(u'{', i);
    if (open == Text::npos) {
      out.append(pattern, i, Text::npos);
      break;
    }
    out.append(pattern, i, open - i);
    const std::size_t close = pattern.find(u'}', open);
    const Text key = close == Text::npos ? Text() : pattern.substr(open + 1, close - open - 1);
    const auto* found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return U(v.first) == key; });
    if (found == values.end()) {
      out += u'{';
      i = open + 1;
      continue;
    }
    out += found->second;
    i = close + 1;
  }
  return out;
}

// An HTML template of host/assets with its {{key}} slots filled: `value`
// gives each slot's HTML (already escaped).
Text FillTemplate(std::string_view asset, const std::function<Text(std::string_view)>& value) {
  const std::string_view source = Asset(asset);
  Text out;
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t open = source.find("{{", i);
    if (open == std::string_view::npos) {
      out += U(source.substr(i));
      break;
    }
    out += U(source.substr(i, open - i));
    const std::size_t close = source.find("}}", open);
    if (close == std::string_view::npos) throw std::logic_error("unclosed slot in " + std::string(asset));
    out += value(source.substr(open + 2, close - open - 2));
    i = close + 2;
  }
  return out;
}

// The page's writer: UTF-8 directly, or the code page with character
// references for what it lacks.
class Encoder {
 public:
  Encoder(const AnsiCodePage& codepage, const std::string& charset) : codepage_(codepage), utf8_(charset == "UTF-8") {}
  void Append(std::string& out, TextView text) const {
    if (utf8_) {
      out += ToUtf8(text);
    } else {
      out += EncodeHtml(codepage_, text);
    }
  }
  std::string operator()(TextView text) const {
    std::string out;
    Append(out, text);
    return out;
  }

 private:
  const AnsiCodePage& codepage_;
  bool utf8_;
};

std::string HtmlType(const std::string& charset) { return "text/html; charset=" + charset; }

// JSON for a script block: ASCII only (everything else as \u escapes), so it
// reads the same in any charset, and no "<" that could end the block.
std::string ScriptJson(std::string_view utf8) {
  const Text text = U(utf8);
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80 && c != u'<' && c != u'>' && c != u'&') {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

// ------------------------------------------------------ the fixed messages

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

// The English gloss of a message, with the extension or the limit it carries.
Text GlossOf(TextView message, std::string_view code) {
  const auto& glosses = LoadedTexts().glosses;
  const Text& gloss = glosses.find(code)->second;
  if (code == "extension_refused") {
    const TextView ext = message.substr(0, message.size() - TextView(messages::kTypeNotAllowed).size());
    return gloss + u" (" + Text(ext) + u")";
  }
  if (code == "too_large") return gloss + u": " + Text(message.substr(TextView(messages::kSizeOverLimit).size()));
  return gloss;
}

// ------------------------------------------------------------ the result

struct Message {
  Text text;
  std::string_view code;
  std::optional<std::int32_t> field;
  std::optional<Text> file;  // for "exists": the file that is there
  bool resolved = false;     // an "exists" that --on-exists rename got round
};

struct Row {
  Text name;
  std::optional<std::int32_t> same_name_as;  // the first row of this name, when it is an earlier one
  bool is_file = false;
  TextView value;  // a text field's value, in Result::table (set once the page has ended)
  Text file_name, file_ext;
  std::int32_t size = 0;
  Text temp;                     // the temporary file GetInfo wrote for it, if any
  std::optional<Text> saved_as;  // where it was saved, below the upload folder
  bool renamed = false;
  std::optional<std::size_t> message;  // the message that refused it
  std::string sha256;                  // of a saved file, as it was written (empty: not hashed)
  std::string media_type;              // of a file, by its bytes (--check-content)
};

struct PageFailure {
  std::string member;
  std::uint32_t code;
  Text description;
};

struct Result {
  // The page's field table, taken from the object when the page ended: the
  // text values are shown from it, not copied. First, so it goes last.
  std::unique_ptr<FieldTable> table;
  Text session_id;
  std::int32_t fields = 0;
  std::optional<std::int32_t> files;
  std::vector<Row> rows;
  std::vector<Message> messages;
  Text errors;
  Text curr_error;
  std::vector<PageFailure> failures;
  bool saved = false;
  bool no_file = false;  // the form held no file part, and nothing was refused
  int status = 200;
  std::string hook_json;  // the pre-upload hook's answer, a JSON object
};

// "photo.jpg" as the n-th candidate: "photo (2).jpg"; a name without an
// extension (or of a leading dot only) gets the number at its end.
Text NumberedName(const Text& name, int n) {
  const std::size_t dot = name.rfind(u'.');
  const Text suffix = u" (" + Number(n) + u")";
  if (dot == Text::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

template <class F>
bool Attempt(Result& result, const char* member, F&& call) {
  try {
    call();
    return true;
  } catch (const Failure& failure) {
    result.failures.push_back({member, failure.code(), failure.description()});
    return false;
  }
}

// The field table row by row, from the object's read-only view: each row as
// GetInfo stored it, the temporary file written for it and where SaveAll
// copied it. FieldName is called by index as a page would, so that a count
// beyond the table (a GetInfo that failed once it had counted the parts)
// shows as that member's failure.
void ReadRows(upload& object, const PageSettings& settings, Result& result) {
  const FieldTable& table = object.Table();
  std::vector<const Text*> copied(table.rows(), nullptr);
  for (const FieldTable::Copy& copy : table.Copies()) {
    if (copy.row < copied.size()) copied[copy.row] = &copy.destination;
  }
  const Text folder = paths::FolderPrefix(settings.up_to);
  for (std::int32_t i = 0; i < result.fields; ++i) {
    if (!Attempt(result, "FieldName", [&] { object.FieldName(Value(i)); })) break;
    const auto index = static_cast<std::size_t>(i);
    if (index + 1 >= table.rows()) break;  // the spare row ends the table
    const Field field = table.At(index);
    Row row;
    row.name = Text(field.name);
    row.is_file = field.is_file;
    if (field.is_file) {
      row.file_name = Text(field.file_name);
      row.file_ext = Text(field.extension);
    }
    row.size = field.size;
    row.temp = Text(field.temp_path);
    if (const std::int64_t first = table.FindFirst(field.name); first >= 0 && first < i) {
      row.same_name_as = static_cast<std::int32_t>(first);
    }
    if (const Text* copy = copied[index]) {
      row.saved_as = copy->substr(0, folder.size()) == folder ? copy->substr(folder.size()) : *copy;
    }
    result.rows.push_back(std::move(row));
  }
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
  const Text folder = paths::FolderPrefix(settings.up_to);
  std::vector<Row*> rows;
  for (Row& row : result.rows) {
    // Only a temporary file the object wrote and still holds is copied.
    if (!row.is_file || row.temp.empty() || row.saved_as || !object.TempFiles().contains(row.temp)) continue;
    if (!paths::UsableFileName(paths::AfterLastSlash(row.file_name))) continue;
    rows.push_back(&row);
  }
  std::size_t tries_left = rows.size() + kSpareRenameTries;
  RenameNumbers& numbers = SharedRenameNumbers();
  Text exists_description;
  for (Row* row : rows) {
    const Text name = paths::AfterLastSlash(row->file_name);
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
struct StoreOutcome {
  bool unavailable = false;
  std::string error;                // for the log, when unavailable
  std::vector<std::size_t> exists;  // the rows refused because their key is taken
};

StoreOutcome StoreFiles(const posix::PosixPlatform& platform, const upload& object, const PageSettings& settings,
                        Result& result) {
  StoreOutcome outcome;
  store::ObjectStore& objects = *settings.store;
  std::vector<Row*> rows;
  for (Row& row : result.rows) {
    if (!row.is_file || row.temp.empty() || !object.TempFiles().contains(row.temp)) continue;
    if (!paths::UsableFileName(paths::AfterLastSlash(row.file_name))) continue;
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
      const std::string key = objects.KeyOf(ToUtf8(paths::AfterLastSlash(row->file_name)));
      if (objects.Exists(key, exists, error) != store::PutOutcome::Stored) return unavailable(error);
      if (exists) outcome.exists.push_back(static_cast<std::size_t>(row - result.rows.data()));
    }
    if (!outcome.exists.empty()) return outcome;
  }
  std::size_t tries_left = rows.size() + kSpareRenameTries;
  RenameNumbers& numbers = SharedRenameNumbers();
  const Text folder = u"s3:" + FromUtf8(objects.KeyOf(""));
  for (Row* row : rows) {
    const Text name = paths::AfterLastSlash(row->file_name);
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

// The rows whose key was taken get the component's "exists" message, as
// SaveAll gives it for a name taken in the upload folder.
void AddExistsMessages(const StoreOutcome& outcome, Result& result) {
  for (const std::size_t index : outcome.exists) {
    Row& row = result.rows[index];
    Message m{Text(messages::kFileExists), "exists", static_cast<std::int32_t>(index),
              paths::AfterLastSlash(row.file_name), false};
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
      if (m.code == "exists") m.file = paths::AfterLastSlash(row->file_name);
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

std::string HResult(std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

// ------------------------------------------------------------- rendering

void Json(std::string& out, const Text& text) { AppendJsonString(out, text); }

template <class T, class F>
void JsonOptional(std::string& out, const std::optional<T>& value, F&& write) {
  if (value) {
    write(*value);
  } else {
    out += "null";
  }
}

// The result written in pieces: the head, the rows a batch at a time, the
// messages, the tail.
class ResultStream : public PageStream {
 public:
  ResultStream(std::shared_ptr<const Result> result, Encoder encoder, std::string charset, PageLanguage language,
               bool json)
      : owner_(std::move(result)),
        r_(*owner_),
        encode_(encoder),
        charset_(std::move(charset)),
        language_(language),
        json_(json) {}

  bool Next(std::string& piece) override {
    piece.clear();
    while (piece.size() < kPieceSize) {
      switch (phase_) {
        case Phase::Head:
          json_ ? JsonHead(piece) : HtmlHead(piece);
          phase_ = Phase::Rows;
          break;
        case Phase::Rows:
          if (row_ == r_.rows.size()) {
            json_ ? piece += "],\"errors\":[" : piece += "</tbody></table>\n";
            if (!json_) HtmlDetailsHead(piece);
            if (!json_ && !r_.messages.empty()) HtmlErrorsHead(piece);
            phase_ = Phase::Messages;
            break;
          }
          RowPart(piece);
          break;
        case Phase::Messages:
          if (message_ == r_.messages.size()) {
            phase_ = Phase::Tail;
            break;
          }
          json_ ? JsonMessage(piece, message_) : HtmlMessage(piece, message_);
          ++message_;
          break;
        case Phase::Tail:
          json_ ? JsonTail(piece) : HtmlTail(piece);
          phase_ = Phase::Done;
          return true;
        case Phase::Done:
          return false;
      }
    }
    return true;
  }

 private:
  enum class Phase { Head, Rows, Messages, Tail, Done };

  // ---- JSON
  void JsonHead(std::string& out) const {
    out += "{\"saved\":";
    out += r_.saved ? "true" : "false";
    out += ",\"sessionId\":";
    Json(out, r_.session_id);
    out += ",\"fieldCount\":" + std::to_string(r_.fields);
    out += ",\"fileCount\":";
    JsonOptional(out, r_.files, [&](std::int32_t n) { out += std::to_string(n); });
    out += ",\"fields\":[";
  }

  // The next part of the row under way: a whole row, or a text row's
  // beginning, a slice of its value, its end.
  void RowPart(std::string& out) {
    const Row& row = r_.rows[row_];
    if (row.is_file) {
      json_ ? JsonRow(out, row_) : HtmlRow(out, row_);
      ++row_;
      return;
    }
    if (value_at_ == TextView::npos) {
      json_ ? JsonRowHead(out, row_) : HtmlRowHead(out, row_);
      if (json_) out += '"';
      value_at_ = 0;
    }
    if (value_at_ < row.value.size()) {
      const std::size_t end = SliceEnd(row.value, value_at_);
      const TextView slice = row.value.substr(value_at_, end - value_at_);
      json_ ? AppendJsonChars(out, slice) : encode_.Append(out, EscapeHtml(slice));
      value_at_ = end;
      if (value_at_ < row.value.size()) return;
    }
    if (json_) out += '"';
    json_ ? JsonRowTail(out, row_) : HtmlRowTail(out, row_);
    value_at_ = TextView::npos;
    ++row_;
  }

  // A file row.
  void JsonRow(std::string& out, std::size_t i) const {
    JsonRowHead(out, i);
    JsonRowTail(out, i);
  }

  // A row up to its text value, or a file row's names.
  void JsonRowHead(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(i) + ",\"name\":";
    Json(out, row.name);
    out += row.is_file ? ",\"kind\":\"file\"" : ",\"kind\":\"text\"";
    if (row.same_name_as) out += ",\"sameNameAs\":" + std::to_string(*row.same_name_as);
    if (row.is_file) {
      out += ",\"fileName\":";
      Json(out, row.file_name);
      out += ",\"ext\":";
      Json(out, row.file_ext);
    } else {
      out += ",\"value\":";
    }
  }

  void JsonRowTail(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    out += ",\"size\":" + std::to_string(row.size);
    out += ",\"saved\":";
    out += row.saved_as ? "true" : "false";
    if (row.saved_as) {
      out += ",\"savedAs\":";
      Json(out, *row.saved_as);
    }
    if (!row.sha256.empty()) out += ",\"sha256\":\"" + row.sha256 + '"';
    if (!row.media_type.empty()) {
      out += ",\"mediaType\":";
      AppendJsonString(out, FromUtf8(row.media_type));
    }
    if (row.message && !row.saved_as) {
      const Message& m = r_.messages[*row.message];
      out += ",\"error\":{\"code\":\"";
      out += m.code;
      out += "\",\"message\":";
      Json(out, m.text);
      out += ",\"text\":";
      Json(out, Reason(m));
      if (m.file) {
        out += ",\"file\":";
        Json(out, *m.file);
      }
      out += '}';
    }
    out += '}';
  }

  void JsonMessage(std::string& out, std::size_t i) const {
    const Message& m = r_.messages[i];
    if (i) out += ',';
    out += "{\"code\":\"";
    out += m.code;
    out += "\",\"message\":";
    Json(out, m.text);
    out += ",\"text\":";
    Json(out, Reason(m));
    out += ",\"field\":";
    JsonOptional(out, m.field, [&](std::int32_t n) { out += std::to_string(n); });
    if (m.file) {
      out += ",\"file\":";
      Json(out, *m.file);
    }
    if (m.resolved) out += ",\"resolved\":\"renamed\"";
    out += '}';
  }

  void JsonTail(std::string& out) const {
    out += "],\"Errors\":";
    Json(out, r_.errors);
    out += ",\"CurrError\":";
    Json(out, r_.curr_error);
    out += ",\"failures\":[";
    for (std::size_t i = 0; i < r_.failures.size(); ++i) {
      if (i) out += ',';
      out += "{\"member\":\"" + r_.failures[i].member + "\",\"hresult\":\"" + HResult(r_.failures[i].code) +
             "\",\"description\":";
      Json(out, r_.failures[i].description);
      out += '}';
    }
    out += ']';
    if (!r_.hook_json.empty()) out += ",\"hook\":" + r_.hook_json;
    out += "}\n";
  }

  // ---- HTML
  const Text& T(std::string_view key) const { return Say(language_, key); }

  // What a message means to the visitor, in the page's language: a fixed
  // message as it stands on the Chinese page, its English text on the
  // English one; the description of a failure the component caught (a
  // platform's text, in Chinese) is said in plain words in both.
  Text Reason(const Message& m) const {
    if (m.code == "failure") return T("reason_failure");
    if (language_ == PageLanguage::English) return GlossOf(m.text, m.code);
    return m.text;
  }

  // A fixed message as it stands, with its English gloss on the English page
  // and the file an "exists" names.
  Text MessageHtml(const Message& m) const {
    Text h = u"<span class=\"msg\" data-code=\"" + U(m.code) + u"\">" + EscapeHtml(m.text) + u"</span>";
    if (m.file) h += EscapeHtml(Fill(T("names_file"), {{"name", *m.file}}));
    if (language_ == PageLanguage::English) {
      h += u" <span class=\"gloss\">(" + EscapeHtml(GlossOf(m.text, m.code)) + u")</span>";
    }
    return h;
  }

  void HtmlHead(std::string& out) const {
    const std::string_view verdict = r_.status == 507   ? "result_disk_full"
                                     : r_.status == 400 ? "result_bad_request"
                                     : r_.saved         ? "result_ok"
                                     : r_.no_file       ? "result_no_file"
                                                        : "result_refused";
    encode_.Append(out, FillTemplate("result-head.html", [&](std::string_view key) -> Text {
                     if (key == "charset") return U(charset_);
                     if (key == "verdict") return EscapeHtml(T(verdict));
                     if (key == "verdict_class") return r_.saved ? u"ok" : u"no";
                     return EscapeHtml(T(key));
                   }));
  }

  // A text row up to its value, and from its value on.
  void HtmlRowHead(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    encode_.Append(out, u"<tr class=\"text\"><td>" + Number(static_cast<std::int64_t>(i)) + u"</td><td>" +
                            EscapeHtml(row.name) + u"</td><td class=\"v\">");
  }

  void HtmlRowTail(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    encode_.Append(out, u"</td><td data-label=\"" + EscapeHtml(T("col_size")) + u"\">" + Number(row.size) +
                            u"</td><td>" + EscapeHtml(T("text_field")) + u"</td></tr>\n");
  }

  // A file row: its name, size and outcome, with the reason a file was not
  // saved in the visitor's words. A file no message names was not saved
  // because the request was refused as a whole.
  void HtmlRow(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    Text h = u"<tr class=\"file\"><td>" + Number(static_cast<std::int64_t>(i)) + u"</td><td>" + EscapeHtml(row.name) +
             u"</td><td class=\"n\">" + EscapeHtml(row.file_name) + u"</td><td data-label=\"" +
             EscapeHtml(T("col_size")) + u"\">" + Number(row.size) + u"</td>";
    if (row.saved_as) {
      h += u"<td class=\"ok\">" +
           EscapeHtml(Fill(T(row.renamed ? "renamed_as" : "saved_as"), {{"name", *row.saved_as}})) + u"</td>";
    } else {
      Text reason = T("reason_stopped");
      if (row.message) {
        const Message& m = r_.messages[*row.message];
        reason = Reason(m);
        if (m.file) reason += Fill(T("names_file"), {{"name", *m.file}});
      }
      h += u"<td class=\"no\">" + EscapeHtml(Fill(T("not_saved_because"), {{"reason", reason}})) + u"</td>";
    }
    encode_.Append(out, h + u"</tr>\n");
  }

  // The component's own record, for whoever needs it, folded away.
  void HtmlDetailsHead(std::string& out) const {
    encode_.Append(out, u"<details id=\"details\"><summary>" + EscapeHtml(T("details")) + u"</summary>\n");
  }

  void HtmlErrorsHead(std::string& out) const {
    encode_.Append(out, u"<h2>" + EscapeHtml(T("errors_heading")) + u"</h2>\n<ol id=\"messages\">\n");
  }

  void HtmlMessage(std::string& out, std::size_t i) const {
    const Message& m = r_.messages[i];
    encode_.Append(out, u"<li>" + MessageHtml(m) + u"</li>\n");
  }

  void HtmlTail(std::string& out) const {
    Text h = Text(r_.messages.empty() ? u"" : u"</ol>\n") + u"<p>CurrError: <span id=\"currerror\">" +
             EscapeHtml(r_.curr_error) + u"</span></p>\n" + u"<p>Errors: <span id=\"errors\">" + EscapeHtml(r_.errors) +
             u"</span></p>\n";
    for (const PageFailure& f : r_.failures) {
      h +=
          u"<p class=\"no\">" +
          EscapeHtml(Fill(T("member_failed"),
                          {{"member", U(f.member)}, {"hresult", U(HResult(f.code))}, {"description", f.description}})) +
          u"</p>\n";
    }
    h += u"</details>\n<p><a href=\"/\">" + EscapeHtml(T("again")) + u"</a></p>\n</body></html>\n";
    encode_.Append(out, h);
  }

 private:
  std::shared_ptr<const Result> owner_;  // shared by the streams of one result
  const Result& r_;
  Encoder encode_;
  std::string charset_;
  PageLanguage language_;
  bool json_;
  Phase phase_ = Phase::Head;
  std::size_t row_ = 0;
  std::size_t message_ = 0;
  std::size_t value_at_ = TextView::npos;  // within a text row's value: where its next slice begins
};

// One value of an Accept-Language entry's q parameter (1 when absent).
double QualityOf(std::string_view params) {
  const std::size_t q = params.find("q=");
  if (q == std::string_view::npos) return 1.0;
  try {
    return std::stod(std::string(params.substr(q + 2)));
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

std::optional<std::string> CharsetOf(int codepage) {
  switch (codepage) {
    case 65001:
      return "UTF-8";
    case 936:
      return "GBK";
    case 932:
      return "Shift_JIS";
    case 949:
      return "EUC-KR";
    case 950:
      return "Big5";
    case 874:
      return "windows-874";
    case 866:
      return "IBM866";
    default:
      break;
  }
  if (codepage >= 1250 && codepage <= 1258) return "windows-" + std::to_string(codepage);
  return std::nullopt;
}

PageLanguage ChooseLanguage(const PageSettings& settings, std::string_view accept_language) {
  if (settings.language) return *settings.language;
  double best_zh = 0, best_en = 0;
  std::size_t position = 0, zh_at = 0, en_at = 0, index = 0;
  while (position <= accept_language.size()) {
    const std::size_t comma = std::min(accept_language.find(',', position), accept_language.size());
    std::string_view entry = accept_language.substr(position, comma - position);
    position = comma + 1;
    ++index;
    const std::size_t semicolon = entry.find(';');
    std::string tag(entry.substr(0, semicolon));
    tag.erase(std::remove_if(tag.begin(), tag.end(), [](unsigned char c) { return std::isspace(c); }), tag.end());
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
    const double q = semicolon == std::string_view::npos ? 1.0 : QualityOf(entry.substr(semicolon));
    auto is = [&](const char* lang) { return tag == lang || tag.rfind(std::string(lang) + "-", 0) == 0; };
    // Among equal q-values the one listed first wins.
    if (is("zh") && q > best_zh) best_zh = q, zh_at = index;
    if (is("en") && q > best_en) best_en = q, en_at = index;
  }
  if (best_en > best_zh || (best_en > 0 && best_en == best_zh && en_at < zh_at)) return PageLanguage::English;
  return PageLanguage::Chinese;
}

std::string LanguageTag(PageLanguage language) { return language == PageLanguage::English ? "en" : "zh-CN"; }

Text EscapeHtml(TextView text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&#39;";
        break;
      case u'\0':
        out += u'\uFFFD';
        break;
      default:
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
          out += c;
          out += text[++i];
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          out += u'\uFFFD';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string EncodeHtml(const AnsiCodePage& codepage, TextView text) {
  // UTF-8 holds every character; a lone surrogate becomes U+FFFD.
  if (codepage.IsUtf8()) return EncodeUtf8(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      char32_t cp = 0xFFFD;
      if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
      AppendReference(out, cp);
      continue;
    }
    const std::uint16_t code = codepage.CodeOf(c);
    if (code == AnsiCodePage::kDefaultCode && c != u'?') {
      AppendReference(out, c);
    } else if (code > 0xFF) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else {
      out += static_cast<char>(code);
    }
  }
  return out;
}

PageOutput FormPage(const posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                    PageLanguage language) {
  const Texts& texts = LoadedTexts();
  auto value = [&](std::string_view key) -> Text {
    if (key == "charset") return U(charset);
    if (key == "texts_json") return U(ScriptJson(language == PageLanguage::English ? texts.en_json : texts.zh_json));
    if (key == "allow_exts") return EscapeHtml(settings.allow_exts);
    if (key == "max_size_bytes") return Number(settings.max_size);
    if (key == "max_request_bytes") return U(std::to_string(settings.max_request));
    if (key == "accept") {
      // The browser's file picker offers the allowed extensions first.
      if (settings.allow_exts.empty()) return {};
      Text accept;
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = settings.allow_exts.find(u',', from);
        Text entry = settings.allow_exts.substr(from, comma == Text::npos ? Text::npos : comma - from);
        std::erase(entry, u' ');
        if (!entry.empty()) accept += (accept.empty() ? u"" : u",") + (u"." + entry);
        if (comma == Text::npos) break;
        from = comma + 1;
      }
      return u" accept=\"" + EscapeHtml(accept) + u"\"";
    }
    if (key == "limits") {
      const Text exts = settings.allow_exts.empty() ? Say(language, "all_exts") : settings.allow_exts;
      return EscapeHtml(
          Fill(Say(language, "limits"),
               {{"exts", exts},
                {"max_size", platform.FormatNumber2(settings.max_size / 1024.0)},
                {"max_request", platform.FormatNumber2(static_cast<double>(settings.max_request) / 1048576.0)}}));
    }
    return EscapeHtml(Say(language, key));
  };
  return {HtmlType(charset), Encoder(platform.CodePage(), charset)(FillTemplate("form.html", value))};
}

std::optional<PageOutput> AssetPage(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kPublic[] = {
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/upload.js", "text/javascript; charset=utf-8"},
      {"/assets/upload-result.schema.json", "application/schema+json"},
  };
  for (const auto& [name, type] : kPublic) {
    if (path == name) return PageOutput{std::string(type), std::string(Asset(name.substr(8)))};
  }
  return std::nullopt;
}

std::pair<std::string, std::string> RefusalTexts(PageLanguage language, int status, std::string_view key,
                                                 const TextValues& values) {
  const Texts& t = LoadedTexts();
  const auto& table = language == PageLanguage::English ? t.en : t.zh;
  auto find = [&](const std::string& name) -> std::optional<Text> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  const Text title = find("status_" + std::to_string(status)).value_or(Text());
  Text text = find("refuse_" + std::string(key)).value_or(U(key));
  for (const auto& [name, value] : values) text = Fill(text, {{name, U(value)}});
  return {std::to_string(status) + (title.empty() ? "" : " " + ToUtf8(title)), ToUtf8(text)};
}

PageOutput MessagePage(const posix::PosixPlatform& platform, const std::string& charset, PageLanguage language,
                       const std::string& title_utf8, const std::string& text_utf8) {
  auto value = [&](std::string_view key) -> Text {
    if (key == "charset") return U(charset);
    if (key == "title") return EscapeHtml(U(title_utf8));
    if (key == "text") return EscapeHtml(U(text_utf8));
    return EscapeHtml(Say(language, key));
  };
  return {HtmlType(charset), Encoder(platform.CodePage(), charset)(FillTemplate("message.html", value))};
}

namespace {

// The temporary files the object still holds once its page has ended: its
// clean-up could not remove them.
std::vector<std::string> FilesLeft(const upload& object) {
  std::vector<std::string> lines;
  if (object.TempFiles().empty()) return lines;
  std::string line = "pallun serve: " + std::to_string(object.TempFiles().size()) +
                     " temporary file(s) could not be removed at the page's end:";
  std::size_t shown = 0;
  for (const Text& path : object.TempFiles()) {
    if (++shown > 20) {
      line += " ...";
      break;
    }
    line += " " + ToUtf8(path);
  }
  lines.push_back(std::move(line));
  return lines;
}

// --check-content: the media type of each file written, by its first bytes;
// the first file whose type its extension does not accept refuses the request.
std::optional<PageRefusal> CheckContents(upload& object, const CheckingPlatform& checking, PageLanguage language,
                                         std::map<Text, std::string>& media_types) {
  const FieldTable& table = object.Table();
  for (std::size_t i = 0; i + 1 < table.rows(); ++i) {
    const Field field = table.At(i);
    if (!field.is_file || field.temp_path.empty()) continue;
    const Text temp(field.temp_path);
    const WrittenFile* written = checking.Written(temp);
    if (!written) continue;
    const ContentVerdict verdict = CheckContent(written->head, ToUtf8(field.extension), written->size);
    media_types[temp] = verdict.media_type;
    if (verdict.matches) continue;
    const std::string name = ToUtf8(paths::AfterLastSlash(Text(field.file_name)));
    return PageRefusal{422,
                       "content_mismatch",
                       "content_mismatch",
                       {{"name", name}, {"type", verdict.media_type}, {"ext", ToUtf8(field.extension)}}};
  }
  return std::nullopt;
}

// --clamd: the daemon's verdict on each file written. An infected file
// refuses the request (422 infected, the signature's name in the message); a
// scan that failed refuses it too (503 scanner_unavailable), unless the scan
// is optional: then the file is saved and the log says it went unscanned.
std::optional<PageRefusal> CheckScans(upload& object, const CheckingPlatform& checking, const ClamdSettings& clamd,
                                      PageLanguage language, std::vector<std::string>& log_lines) {
  const FieldTable& table = object.Table();
  std::optional<PageRefusal> unavailable;
  for (std::size_t i = 0; i + 1 < table.rows(); ++i) {
    const Field field = table.At(i);
    if (!field.is_file || field.temp_path.empty()) continue;
    const WrittenFile* written = checking.Written(Text(field.temp_path));
    if (!written || !written->scan) continue;
    const std::string name = ToUtf8(paths::AfterLastSlash(Text(field.file_name)));
    const ScanResult& scan = *written->scan;
    if (scan.kind == ScanResult::Kind::kInfected) {
      log_lines.push_back("pallun serve: " + name + " is infected (" + scan.detail + "); the request is refused");
      return PageRefusal{422, "infected", "infected", {{"name", name}, {"signature", scan.detail}}};
    }
    if (scan.kind == ScanResult::Kind::kFailed) {
      log_lines.push_back("pallun serve: the virus scan of " + name + " failed: " + scan.detail +
                          (clamd.optional ? " (saved unscanned: --clamd-optional)" : ""));
      if (!clamd.optional && !unavailable) {
        unavailable = PageRefusal{503, "scanner_unavailable", "scanner_unavailable", {}};
      }
    }
  }
  return unavailable;
}

// Each saved file's SHA-256, as its bytes were written, into its row, the
// log and the saved file's attribute (which the files API lists).
void RecordChecksums(const posix::PosixPlatform& platform, const PageSettings& settings,
                     const CheckingPlatform& checking, Result& result, std::vector<std::string>& log_lines) {
  const Text folder = paths::FolderPrefix(settings.up_to);
  for (Row& row : result.rows) {
    if (!row.is_file || !row.saved_as || row.temp.empty()) continue;
    const WrittenFile* written = checking.Written(row.temp);
    if (!written || written->sha256.empty()) continue;
    row.sha256 = written->sha256;
    try {
      const std::string path = posix::ResolvePath(platform.settings(), folder + *row.saved_as, platform).string();
      // The file was just put there by this page; a link is never followed.
      (void)::lsetxattr(path.c_str(), kSha256Attribute, row.sha256.data(), row.sha256.size(), 0);
    } catch (const Failure&) {
      // The name resolved when it was saved; without the attribute the listing shows no checksum.
    }
    log_lines.push_back("pallun serve: saved " + ToUtf8(*row.saved_as) + " (" + std::to_string(written->size) +
                        " bytes) sha256=" + row.sha256);
  }
}

}  // namespace

StreamedPage UploadPage(posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                        PageLanguage language, std::shared_ptr<RequestObject> request, const std::string& session_id,
                        bool json, const UploadChecks& checks) {
  Result result;
  std::vector<std::string> log_lines;
  result.session_id = FromUtf8(session_id);
  std::size_t from_getinfo = 0;
  // The files are hashed (and their first bytes kept for the content check)
  // as the component writes them; the body is hashed as the page reads it
  // when the client sent its digest.
  CheckingPlatform checking(platform, settings.check_content, settings.clamd ? &*settings.clamd : nullptr);
  const bool wrap = settings.checksums || settings.check_content || settings.clamd;
  std::shared_ptr<HashingRequest> hashing;
  if (checks.body_sha256) {
    hashing = std::make_shared<HashingRequest>(std::move(request));
    request = hashing;
  }
  std::map<Text, std::string> media_types;
  StoreOutcome stored;
  {
    upload object(wrap ? static_cast<Platform&>(checking) : static_cast<Platform&>(platform));
    auto context = std::make_shared<PageContext>(std::move(request), std::make_shared<FixedSession>(result.session_id));
    if (Attempt(result, "OnStartPage", [&] { object.OnStartPage(context); })) {
      // The page ends right after SaveAll: its files are moved into place
      // rather than copied, so an upload is not written a second time.
      object.MoveOnSaveAll(true);
      object.MaxFieldSize(settings.max_field_size);
      object.MaxHeldFiles(settings.max_held_files);
      object.AllowExts(settings.allow_exts);
      object.MaxSize(settings.max_size);
      object.TempPath(settings.temp_path);
      object.UpTo(settings.up_to);
      object.GetInfo();
      if (object.FieldTooLarge()) {
        // The value would be held whole: the request is refused as it
        // arrives, and the files of the parts before are removed.
        Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
        StreamedPage refused;
        refused.log_lines = FilesLeft(object);
        refused.status = 413;
        refused.refusal = PageRefusal{
            413, "field_too_large", "field_too_large", {{"limit", std::to_string(settings.max_field_size)}}};
        return refused;
      }
      // A body that differs from the client's digest, or a file whose bytes
      // are not what its extension says, refuses the request whole: nothing
      // of it is saved.
      std::optional<PageRefusal> refusal;
      if (hashing && hashing->Finish() != *checks.body_sha256) {
        refusal = PageRefusal{422, "checksum_mismatch", "checksum_mismatch", {}};
      }
      if (!refusal && settings.clamd) refusal = CheckScans(object, checking, *settings.clamd, language, log_lines);
      if (!refusal && settings.check_content) refusal = CheckContents(object, checking, language, media_types);
      if (refusal) {
        Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
        StreamedPage refused;
        refused.log_lines = std::move(log_lines);
        for (std::string& line : FilesLeft(object)) refused.log_lines.push_back(std::move(line));
        refused.status = refusal->status;
        refused.refusal = std::move(refusal);
        return refused;
      }
      from_getinfo = object.ErrorMessages().size();
      if (from_getinfo == 0 && object.Fields() == 0) {
        // The body held no part the component could find (a boundary other
        // than the header's, an empty body, no multipart at all): nothing
        // was read, and the client is told so rather than shown success.
        Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
        StreamedPage refused;
        refused.log_lines = FilesLeft(object);
        refused.status = 400;
        refused.refusal = PageRefusal{400, "no_parts", "no_parts", {}, true};
        return refused;
      }
      if (!settings.store) object.SaveAll(settings.on_exists == OnExists::Overwrite);
      result.fields = object.Fields();
      Attempt(result, "Files", [&] {
        const Text files = object.Files();
        result.files = static_cast<std::int32_t>(std::stol(ToUtf8(files)));
      });
      ReadRows(object, settings, result);
      for (Row& row : result.rows) {
        if (!row.is_file) continue;
        if (const auto type = media_types.find(row.temp); type != media_types.end()) row.media_type = type->second;
      }
      // The object store is written where SaveAll would have saved: not
      // after a message from the settings or GetInfo. A store that cannot
      // take the files fails the request with 503.
      if (settings.store && from_getinfo == 0) {
        stored = StoreFiles(platform, object, settings, result);
        if (stored.unavailable) {
          Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
          StreamedPage refused;
          refused.log_lines = FilesLeft(object);
          refused.log_lines.push_back("pallun serve: the object store did not take the upload: " + stored.error);
          refused.status = 503;
          refused.refusal = PageRefusal{503, "store_unavailable", "store_unavailable", {}};
          return refused;
        }
      }
      // Renaming follows SaveAll only where SaveAll was free to save: a
      // message from the settings or GetInfo stops all saving.
      if (!settings.store && settings.on_exists == OnExists::Rename && from_getinfo == 0) {
        auto fs = platform.CreateFileSystem();
        SaveUnderFreeNames(object, *fs, settings, result);
      }
      Attempt(result, "Errors", [&] { result.errors = object.Errors(); });
      result.curr_error = object.CurrError();
      const std::vector<TextView> messages = object.ErrorMessages();
      const std::vector<Text> log(messages.begin(), messages.end());
      const std::vector<std::uint32_t> codes = object.ErrorCodes();
      Attempt(result, "OnEndPage", [&] { object.OnEndPage(); });
      for (std::string& line : FilesLeft(object)) log_lines.push_back(std::move(line));
      // The text values stay where GetInfo put them; the files the table
      // read file data from close now.
      result.table = std::make_unique<FieldTable>(object.TakeTable());
      result.table->ReleaseStores();
      for (std::size_t i = 0; i < result.rows.size(); ++i) {
        if (!result.rows[i].is_file) result.rows[i].value = result.table->TextOf(i);
      }
      AttributeMessages(log, codes, from_getinfo, result);
      AddExistsMessages(stored, result);
      if (settings.checksums) RecordChecksums(platform, settings, checking, result, log_lines);
    } else {
      result.status = 500;
    }
  }
  StreamedPage page;
  page.status = result.status;
  page.log_lines = std::move(log_lines);
  for (const Row& row : result.rows) {
    if (row.is_file) ++(row.saved_as ? page.files_saved : page.files_not_saved);
  }
  page.content_type = json ? "application/json; charset=utf-8" : HtmlType(charset);
  result.hook_json = checks.hook_json;
  auto shared = std::make_shared<const Result>(std::move(result));
  if (settings.result_for_hook) {
    ResultStream stream(shared, Encoder(platform.CodePage(), charset), charset, language, true);
    for (std::string piece; stream.Next(piece);) page.result_json += piece;
  }
  page.body = std::make_unique<ResultStream>(shared, Encoder(platform.CodePage(), charset), charset, language, json);
  return page;
}

}  // namespace pallun::host::serve
