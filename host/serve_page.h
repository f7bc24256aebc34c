// The pages of `pallun serve`: the upload form and its files, the upload page
// that runs the component on one request, and the short pages of refused
// requests. HTML is sent in the charset of the system code page, so browsers
// post names and values in the bytes the component decodes; JSON is UTF-8.
// The templates, the style sheet, the script and the texts of both languages
// are the files of host/assets, compiled in (page_texts.h). The upload page
// is made in parts: its run and result model (page_result.h, page_run.cpp,
// page_saving.cpp, page_messages.cpp), and its two writers, HTML and JSON
// (page_writers.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/page_encode.h"
#include "host/page_texts.h"
#include "host/serve_clamd.h"
#include "platform/posix/posix_platform.h"

namespace pallun::host::store {
class ObjectStore;
}

namespace pallun::host::serve {

// What happens when a file of the upload's name is already in the upload folder.
enum class OnExists {
  Refuse,     // the component's message "文件已经存在"; nothing of the request is saved
  Overwrite,  // SaveAll(IsOverWriteIt = true)
  Rename,     // saved as "name (2).ext", "name (3).ext", ...: the name's next free number
};

// What the upload page sets on every upload object.
struct PageSettings {
  Text allow_exts;
  std::int32_t max_size = 0;
  Text temp_path;
  Text up_to;
  OnExists on_exists = OnExists::Refuse;
  std::uint64_t max_request = 0;  // shown on the form
  // The most bytes a text field's value may have (0: max_request); a larger
  // one refuses the request with 413 as it arrives.
  std::int64_t max_field_size = 1 << 20;
  // Written files per page whose contents are kept open (upload::MaxHeldFiles).
  std::size_t max_held_files = 256;
  // The language of every page; without it each request's Accept-Language decides.
  std::optional<PageLanguage> language;
  // With --store: the object store the form's files go to instead of up_to.
  std::shared_ptr<store::ObjectStore> store;
  // Each saved file's SHA-256, hashed as it is written (--no-checksums: off).
  bool checksums = true;
  // --check-content: each file's leading bytes must show a media type its
  // extension accepts (serve_checks.h), else the request is refused whole.
  bool check_content = false;
  // --clamd: each file is streamed to the daemon as it is written; an
  // infected one refuses the request whole (422 infected), a failed scan
  // too (503 scanner_unavailable) unless the scan is optional.
  std::optional<ClamdSettings> clamd;
  // A post hook is set: every page also makes its result as JSON for it.
  bool result_for_hook = false;
};

// What a request asks the upload page to check besides the settings: the
// SHA-256 its Content-Digest or Repr-Digest gives for the whole body.
struct UploadChecks {
  std::optional<std::array<unsigned char, 32>> body_sha256;
  // The pre-upload hook's answer (a JSON object), shown under "hook".
  std::string hook_json;
};

// The page language for a request: the forced one (--language), else by its Accept-Language.
inline PageLanguage ChooseLanguage(const PageSettings& settings, std::string_view accept_language) {
  return ChooseLanguage(settings.language, accept_language);
}

struct PageOutput {
  std::string content_type;
  std::string body;
};

// A page body written piece by piece: each call of Next replaces `piece` with
// the next part of the body (some tens of KiB at most) and returns false once
// the body is complete, so a form of many fields never becomes one large string.
class PageStream {
 public:
  virtual ~PageStream() = default;
  virtual bool Next(std::string& piece) = 0;
};

// A request the upload page refused as a whole, answered as the server's own
// refusals are (JSON or a short page, and the connection closes).
struct PageRefusal {
  int status = 413;
  const char* code = "";
  const char* text_key = "";  // the text's key in host/assets/texts.json
  std::vector<std::pair<const char*, std::string>> values;
  // The rest of the body is read first (and dropped), so the refusal
  // answers the whole request: one over --max-request is a 413 still.
  bool read_rest = false;
};

struct StreamedPage {
  int status = 200;
  // Set when the page refused the request: the rest is unused, the rest of
  // the body is not read.
  std::optional<PageRefusal> refusal;
  // Lines for the server's log: the temporary files the page could not
  // remove when it ended, which nothing else would report.
  std::vector<std::string> log_lines;
  std::string content_type;
  std::unique_ptr<PageStream> body;
  // The upload's files: saved into the upload folder, and not saved.
  std::uint64_t files_saved = 0;
  std::uint64_t files_not_saved = 0;
  // With PageSettings::result_for_hook: the result as JSON, whatever the client asked for.
  std::string result_json;
};

// GET /: the form with a text field and one file input that takes several
// files, with a drop zone.
PageOutput FormPage(const posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                    PageLanguage language);

// Whether GET /assets/NAME is one of the form's files.
bool IsAsset(std::string_view path);
// GET /assets/NAME: the form's style sheet and script, or nothing.
std::optional<PageOutput> AssetPage(std::string_view path);

// A short HTML page for a refused request (413, 404, ...).
PageOutput MessagePage(const posix::PosixPlatform& platform, const std::string& charset, PageLanguage language,
                       const std::string& title_utf8, const std::string& text_utf8);

// POST /upload: one upload object over `platform`, the road of one upload
// (OnStartPage, the four settings, GetInfo, SaveAll, OnEndPage) on `body`
// with the session's identifier; the result as HTML in `language` or, with
// `json`, as JSON. Status 200 when every file was saved, 422 when the
// component refused anything, 400 when it could not parse the body.
StreamedPage UploadPage(posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                        PageLanguage language, std::shared_ptr<RequestObject> request, const std::string& session_id,
                        bool json, const UploadChecks& checks = {});

// The code an upload's answer gives a message (host/assets/upload-result.schema.json)
// by the code of its entry in the component's error log (error_code of
// component/upload.h): one per fixed message, "failure" for a caught failure
// and any other (page_messages.cpp).
std::string_view AnswerCode(std::string_view entry_code);

}  // namespace pallun::host::serve
