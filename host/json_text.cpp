/*
 * Turns values into JSON text, appending to a string the caller owns, so larger documents can be
 * built up piece by piece. AppendJsonValue picks the form by the variant's type and sends text
 * through AppendJsonString, which adds the quotes around AppendJsonChars. Text goes out as UTF-8,
 * with escapes for quotes, backslashes, control characters and unpaired surrogates. Bytes go
 * through Base64.
 */
#include "host/json_text.h"

#include <charconv>
#include <cstdio>

#include "platform/posix/posix_platform.h"

namespace pallun::host {

namespace {

void AppendEscape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Returns true once it has written the escape; on false, out is untouched and the caller must
// write c itself.
bool AppendSimpleEscape(std::string& out, char32_t c) {
  switch (c) {
    case u'"':
      out += "\\\"";
      return true;
    case u'\\':
      out += "\\\\";
      return true;
    case u'\n':
      out += "\\n";
      return true;
    case u'\r':
      out += "\\r";
      return true;
    case u'\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendEscape(out, static_cast<unsigned>(c));
    return true;
  }
  return false;
}

}  // namespace

void AppendJsonString(std::string& out, TextView text) {
  out.push_back('"');
  AppendJsonChars(out, text);
  out.push_back('"');
}

void AppendJsonChars(std::string& out, TextView text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (AppendSimpleEscape(out, c)) continue;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
      posix::AppendUtf8(out, c);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendEscape(out, static_cast<unsigned>(c));  // a lone surrogate survives as an escape
    } else {
      posix::AppendUtf8(out, c);
    }
  }
}

std::string Base64(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One byte left gives two digits and two pads: 0x4D becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void AppendJsonValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const Empty&) const { out += "null"; }
    void operator()(const Null&) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int32_t n) const { out += std::to_string(n); }
    void operator()(double d) const {
      char buf[64];
      // to_chars gives the shortest digits that read back as the same double, whatever the locale,
      // and adds no NUL, hence the append up to end.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, end);
    }
    void operator()(const Text& t) const { AppendJsonString(out, t); }
    void operator()(const Bytes& b) const {
      // The wrapping object tells bytes from a text value; Base64 digits need no JSON escaping.
      out += "{\"bytes\":\"";
      out += Base64(b.span());
      out += "\"}";
    }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace pallun::host
