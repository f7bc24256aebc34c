#include "parse/disposition.h"

#include <string_view>

namespace pallun {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The value of the first header line named `field` (its name matched without
// regard to case and followed at once by ":"), with the lines that continue
// it joined to it by a space.
std::optional<std::string> HeaderValue(std::string_view block, std::string_view field) {
  auto line_end = [&](std::size_t from) {
    const std::size_t end = block.find("\r\n", from);
    return end == std::string_view::npos ? block.size() : end;
  };
  auto next_line = [&](std::size_t end) { return end == block.size() ? end : end + 2; };
  for (std::size_t from = 0; from < block.size();) {
    const std::size_t end = line_end(from);
    const std::string_view line = block.substr(from, end - from);
    from = next_line(end);
    if (line.size() <= field.size() || line[field.size()] != ':' ||
        !EqualIgnoringCase(line.substr(0, field.size()), field)) {
      continue;
    }
    std::string value(line.substr(field.size() + 1));
    while (from < block.size() && IsBlank(block[from])) {
      const std::size_t continued = line_end(from);
      value += ' ';
      value += block.substr(from, continued - from);
      from = next_line(continued);
    }
    return value;
  }
  return std::nullopt;
}

// Reads the parts of a header value left to right: tokens, quoted strings,
// the separators ";" and "=", and the white space around them.
class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }
  bool At(char c) const { return !AtEnd() && text_[at_] == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++at_;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
  }
  void SkipTo(char c) {
    while (!AtEnd() && text_[at_] != c) ++at_;
  }
  // A disposition type or a parameter name: up to white space, a control,
  // ";", "=" or a quote.
  std::string_view Name() {
    return Run([](char c) { return c != ';' && c != '=' && c != '"'; });
  }
  // A parameter value: a quoted string, or the bytes up to white space, a
  // control, ";" or a quote (a client's token may hold "=" or bytes of 0x80
  // and more; it may be empty). Nothing for a quoted string that does not
  // end, or a backslash at its very end.
  std::optional<std::string> Value() {
    if (!Take('"')) return std::string(Run([](char c) { return c != ';' && c != '"'; }));
    std::string value;
    while (!AtEnd()) {
      const char c = text_[at_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        value += text_[at_++];
      } else {
        value += c;
      }
    }
    return std::nullopt;
  }

 private:
  template <typename Accept>
  std::string_view Run(Accept accept) {
    const std::size_t from = at_;
    while (!AtEnd() && !IsBlank(text_[at_]) && !IsControl(text_[at_]) && accept(text_[at_])) ++at_;
    return text_.substr(from, at_ - from);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlphaDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters an extended value may hold unescaped.
bool IsAttrChar(char c) {
  return IsAlphaDigit(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// Well-formed UTF-8 to UTF-16; nothing for any ill-formed sequence.
std::optional<std::u16string> StrictUtf8(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int length = 0;
    char32_t code_point = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead < 0x80) {
      length = 1, code_point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code_point = lead & 0x0F;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code_point = lead & 0x07;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    } else {
      return std::nullopt;
    }
    if (bytes.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      if (b < (k == 1 ? second_low : 0x80) || b > (k == 1 ? second_high : 0xBF)) return std::nullopt;
      code_point = (code_point << 6) | (b & 0x3F);
    }
    if (code_point < 0x10000) {
      out.push_back(static_cast<char16_t>(code_point));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 | ((code_point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | ((code_point - 0x10000) & 0x3FF)));
    }
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// An extended value (RFC 8187): charset "'" [language] "'" value, the value
// of characters from its alphabet and percent escapes. Decoded from UTF-8 or
// ISO-8859-1; nothing for another charset or a value that is not well formed.
std::optional<std::u16string> DecodeExtendedValue(std::string_view value) {
  const std::size_t charset_end = value.find('\'');
  if (charset_end == std::string_view::npos) return std::nullopt;
  const std::size_t language_end = value.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return std::nullopt;
  const std::string_view charset = value.substr(0, charset_end);
  for (char c : value.substr(charset_end + 1, language_end - charset_end - 1)) {
    if (!IsAlphaDigit(c) && c != '-') return std::nullopt;
  }
  std::string bytes;
  const std::string_view encoded = value.substr(language_end + 1);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      const int high = i + 1 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
      const int low = i + 2 < encoded.size() ? HexValue(encoded[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (IsAttrChar(c)) {
      bytes += c;
    } else {
      return std::nullopt;
    }
  }
  if (EqualIgnoringCase(charset, "UTF-8")) return StrictUtf8(bytes);
  if (EqualIgnoringCase(charset, "ISO-8859-1")) {
    std::u16string text;
    for (char c : bytes) text.push_back(static_cast<unsigned char>(c));
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Disposition> ReadDisposition(std::span<const unsigned char> block) {
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  const std::optional<std::string> header = HeaderValue(bytes, "Content-Disposition");
  if (!header) return std::nullopt;

  ValueReader reader(*header);
  reader.SkipBlanks();
  if (!EqualIgnoringCase(reader.Name(), "form-data")) return std::nullopt;

  Disposition disposition;
  bool have_name = false, have_file_name = false, have_extended = false;
  while (true) {
    reader.SkipBlanks();
    if (reader.AtEnd()) break;
    // Each parameter is ";" name "=" value; anything else is skipped up to
    // the next ";".
    if (!reader.Take(';')) {
      reader.SkipTo(';');
      continue;
    }
    reader.SkipBlanks();
    const std::string_view attribute = reader.Name();
    reader.SkipBlanks();
    if (attribute.empty() || !reader.Take('=')) {
      reader.SkipTo(';');
      continue;
    }
    reader.SkipBlanks();
    std::optional<std::string> value = reader.Value();
    reader.SkipBlanks();
    if (!value || !(reader.AtEnd() || reader.At(';'))) {
      reader.SkipTo(';');
      continue;
    }
    if (EqualIgnoringCase(attribute, "name")) {
      if (!have_name) disposition.name = std::move(*value);
      have_name = true;
    } else if (EqualIgnoringCase(attribute, "filename")) {
      if (!have_file_name) disposition.file_name = std::move(*value);
      have_file_name = true;
      disposition.file = true;
    } else if (EqualIgnoringCase(attribute, "filename*")) {
      if (!have_extended) disposition.file_name_text = DecodeExtendedValue(*value);
      have_extended = true;
      disposition.file = true;
    }
  }
  if (!have_name) return std::nullopt;
  return disposition;
}

}  // namespace pallun
