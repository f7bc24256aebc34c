// A reader of a part's header block by the grammar of the Content-Disposition
// header (RFC 7578 and RFC 2183, with RFC 8187 for `filename*`), for the
// header blocks the component's byte rules cannot read: clients that write
// parameter values as tokens (`name=file1`), leave out the space after ";",
// or write parameter names in another letter case (`Name="x"`).
//
// The header's name is matched without regard to letter case, the type must
// be form-data, parameter names are matched without regard to letter case,
// values are tokens or quoted strings (a backslash takes the byte after it as
// it is), and white space may stand around ";" and "=". A parameter that does
// not parse is skipped up to the next ";". The first `name`, `filename` and
// `filename*` each count; other parameters are ignored.
//
// A pure function of the bytes: it knows nothing of the code page, the
// platform or the upload object. The caller decodes `name` and `file_name`
// as it decodes every name (with the system code page).
#pragma once

#include <optional>
#include <span>
#include <string>

namespace pallun {

struct Disposition {
  // The `name` parameter's value, as its bytes (quotes and escapes removed).
  std::string name;
  // True when a `filename` or `filename*` parameter is present.
  bool file = false;
  // The `filename` parameter's value, as its bytes (empty when absent).
  std::string file_name;
  // The `filename*` value decoded from its charset (UTF-8 or ISO-8859-1),
  // when present and well formed; it is preferred over `file_name`. Another
  // charset, a bad percent escape, a byte outside the value's alphabet, or
  // bytes that are not UTF-8 under UTF-8 leave it empty.
  std::optional<std::u16string> file_name_text;
};

// Reads the first Content-Disposition line of `block` (header lines, each
// ending in CR LF or at the end of the block; a line that starts with a space
// or a tab continues the line before it). Nothing when the block holds no
// such line, its type is not form-data, or it has no `name` parameter.
std::optional<Disposition> ReadDisposition(std::span<const unsigned char> block);

}  // namespace pallun
