// How `pallun serve` writes its pages' text: HTML escaping, the page's
// charset (UTF-8, or the system code page with character references for what
// it lacks), and JSON safe inside a script block.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pallun::host::serve {

// Encodes text in the code page; a character it cannot represent becomes an
// HTML character reference (&#NNNN;), so the page shows it all the same.
std::string EncodeHtml(const AnsiCodePage& codepage, TextView text);
// Escapes & < > " ' for HTML text and attribute values.
Text EscapeHtml(TextView text);

// The page's writer: UTF-8 directly, or the code page with character
// references for what it lacks.
class Encoder {
 public:
  Encoder(const AnsiCodePage& codepage, const std::string& charset) : codepage_(&codepage), utf8_(charset == "UTF-8") {}
  void Append(std::string& out, TextView text) const;
  std::string operator()(TextView text) const {
    std::string out;
    Append(out, text);
    return out;
  }

 private:
  const AnsiCodePage* codepage_;
  bool utf8_;
};

// "text/html; charset=" + charset.
std::string HtmlType(const std::string& charset);

// JSON for a script block: ASCII only (everything else as \u escapes), so it
// reads the same in any charset, and no "<" that could end the block.
std::string ScriptJson(std::string_view utf8);

}  // namespace pallun::host::serve
