// The pages of `pallun serve`: the upload form, the upload page that runs the
// component on one request, and the short pages of refused requests. HTML is
// sent in the charset of the system code page, so browsers post names and
// values in the bytes the component decodes; JSON is UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"

namespace pallun::host::serve {

// What the upload page sets on every upload object.
struct PageSettings {
  Text allow_exts;
  std::int32_t max_size = 0;
  Text temp_path;
  Text up_to;
  bool overwrite = false;
  std::uint64_t max_request = 0;  // shown on the form
};

// The charset name browsers know for a Windows code page ("GBK" for 936), or
// nothing when there is none.
std::optional<std::string> CharsetOf(int codepage);

// Encodes text in the code page; a character it cannot represent becomes an
// HTML character reference (&#NNNN;), so the page shows it all the same.
std::string EncodeHtml(const AnsiCodePage& codepage, TextView text);
// Escapes & < > " ' for HTML text and attribute values.
Text EscapeHtml(TextView text);

struct PageOutput {
  std::string content_type;
  std::string body;
};

// GET /: the form with a text field and two file inputs, one of them multiple.
PageOutput FormPage(const posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset);

// A short HTML page for a refused request (413, 404, ...).
PageOutput MessagePage(const posix::PosixPlatform& platform, const std::string& charset, int status,
                       const std::string& title_utf8, const std::string& text_utf8);

// POST /upload: one upload object over `platform`, the road of one upload
// (OnStartPage, the four settings, GetInfo, SaveAll, OnEndPage) on `body`
// with the session's identifier, and the result as HTML or, with `json`, as
// JSON.
PageOutput UploadPage(posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                      Bytes body, const std::string& session_id, bool json);

}  // namespace pallun::host::serve
