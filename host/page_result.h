// The upload page's result, as a model of its own: what the component did
// with one request (its rows, its messages, its failures, the verdict), made
// by RunUpload without any socket, and written as HTML or as JSON by the two
// writers of page_writers.h. Internal to the upload page's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/upload.h"
#include "host/page_names.h"
#include "host/serve_page.h"

namespace pallun::host::serve {

// A message of the component's error log, with its stable code and the row
// it concerns where that is known.
struct Message {
  Text text;
  std::string_view code;
  std::optional<std::int32_t> field;
  std::optional<Text> file;  // for "exists": the file that is there
  bool resolved = false;     // an "exists" that --on-exists rename got round
  Text detail;               // what the message carries beyond its fixed text (ErrorEntry::detail)
};

// One row of the field table.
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

// A member of the object that failed, as a page would see it.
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

// The road of one upload: the result, or the refusal of the request as a
// whole, and the lines for the server's log either way.
struct UploadRun {
  Result result;
  std::optional<PageRefusal> refusal;
  std::vector<std::string> log_lines;
};

// One upload object over `platform` on `request` (page_run.cpp): OnStartPage,
// the settings, GetInfo, the checks, SaveAll (or the object store, or the
// free names of --on-exists rename), OnEndPage.
UploadRun RunUpload(posix::PosixPlatform& platform, const PageSettings& settings,
                    std::shared_ptr<RequestObject> request, const std::string& session_id, const UploadChecks& checks);

// ---------------------------------------------- the parts of the road

// Runs `call`; a Failure it throws is recorded as `member`'s.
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

// page_saving.cpp. --on-exists rename: the files SaveAll could not put into
// place, copied under the next free name of theirs.
void SaveUnderFreeNames(const upload& object, FileSystem& fs, const PageSettings& settings, Result& result);

// --store: what the object store did with the files.
struct StoreOutcome {
  bool unavailable = false;
  std::string error;                // for the log, when unavailable
  std::vector<std::size_t> exists;  // the rows refused because their key is taken
};
StoreOutcome StoreFiles(const posix::PosixPlatform& platform, const upload& object, const PageSettings& settings,
                        Result& result);

// page_messages.cpp. Each entry of the error log as a message with its code
// and row, and the verdict (saved, no_file, status) they make; the entries
// before `from_getinfo` are GetInfo's, the rest SaveAll's.
void AttributeMessages(const std::vector<ErrorEntry>& log, std::size_t from_getinfo, Result& result);
// The rows whose object key was taken get the component's "exists" message.
void AddExistsMessages(const StoreOutcome& outcome, Result& result);
// What a message means to the visitor in `language`, and its English gloss.
Text ReasonOf(const Message& m, PageLanguage language);
Text GlossOf(const Message& m);

// page_component.cpp: what the gloss of a message adds from its entry's
// detail (" (.exe)" for a refused extension, ": 10,240.00KB" for a file too
// large), and the text of the component's "exists" message, for a key the
// object store has taken.
Text GlossDetail(const Message& m);
Text ExistsText();

}  // namespace pallun::host::serve
