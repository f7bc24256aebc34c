/*
 * Prepares UTF-16 text for the pages: escaping for HTML, encoding in the page's charset, and JSON
 * for script blocks. Text is escaped first and encoded second, because the references EncodeHtml
 * writes for characters the code page lacks begin with & and must not be escaped again.
 */
#include "host/page_encode.h"

#include <cstdio>

#include "platform/posix/posix_platform.h"

namespace pallun::host::serve {

namespace {

void AppendReference(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "&#%u;", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

void Encoder::Append(std::string& out, TextView text) const {
  if (utf8_) {
    out += posix::ToUtf8(text);
  } else {
    out += EncodeHtml(*codepage_, text);
  }
}

std::string HtmlType(const std::string& charset) { return "text/html; charset=" + charset; }

std::string ScriptJson(std::string_view utf8) {
  const Text text = posix::FromUtf8(utf8);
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
        // A complete pair is copied as a unit and its second half skipped; a half on its own falls
        // to the next branch and is replaced.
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
        // Joins the halves: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
        // &#128512;.
        cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
      AppendReference(out, cp);
      continue;
    }
    const std::uint16_t code = codepage.CodeOf(c);
    // CodeOf gives kDefaultCode for a character the code page lacks. The question mark has that
    // code in its own right, so it is excluded and written as a plain byte.
    if (code == AnsiCodePage::kDefaultCode && c != u'?') {
      AppendReference(out, c);
    } else if (code > 0xFF) {
      // A double-byte character goes out lead byte first: code 0xB0A1 becomes B0, then A1.
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else {
      out += static_cast<char>(code);
    }
  }
  return out;
}

}  // namespace pallun::host::serve
