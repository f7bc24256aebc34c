// The upload page's result as JSON (host/assets/upload-result.schema.json).
#include <cstdio>

#include "host/json_text.h"
#include "host/page_writers.h"

namespace pallun::host::serve {

namespace {

void Json(std::string& out, const Text& text) { AppendJsonString(out, text); }

// An absent value is written as null, so the key is still there for the reader.
void JsonNumber(std::string& out, const std::optional<std::int32_t>& value) {
  out += value ? std::to_string(*value) : "null";
}

// Writes one JSON document in fragments that are valid only when joined in order: Head, the rows
// by ascending index, RowsEnd, the messages by ascending index, Tail. Brackets span calls: Head
// opens "fields", RowsEnd closes it and opens "errors", and Tail closes that. The result is held
// by reference and must outlive the writer.
class JsonWriter final : public ResultWriter {
 public:
  JsonWriter(const Result& result, PageLanguage language) : r_(result), language_(language) {}

  void Head(std::string& out) override {
    out += "{\"saved\":";
    out += r_.saved ? "true" : "false";
    out += ",\"sessionId\":";
    Json(out, r_.session_id);
    out += ",\"fieldCount\":" + std::to_string(r_.fields);
    out += ",\"fileCount\":";
    JsonNumber(out, r_.files);
    out += ",\"fields\":[";
  }

  void FileRow(std::string& out, std::size_t i) override {
    RowHead(out, i);
    RowTail(out, i);
  }

  void TextRowHead(std::string& out, std::size_t i) override {
    RowHead(out, i);
    // Opens the string that TextRowTail closes. The slices between add no quotes, so a value may
    // come in any number of them, and none at all gives "".
    out += '"';
  }

  void ValueSlice(std::string& out, TextView slice) override { AppendJsonChars(out, slice); }

  void TextRowTail(std::string& out, std::size_t i) override {
    out += '"';
    RowTail(out, i);
  }

  void RowsEnd(std::string& out) override { out += "],\"errors\":["; }

  void MessageItem(std::string& out, std::size_t i) override {
    const Message& m = r_.messages[i];
    // The comma depends on the index, so item 0 has to be written first; RowHead relies on the
    // same for rows.
    if (i) out += ',';
    out += "{\"code\":\"";
    out += m.code;
    out += "\",\"message\":";
    Json(out, m.text);
    out += ",\"text\":";
    // "message" carries the component's own text, "text" the wording for the visitor's language;
    // the two can be equal.
    Json(out, ReasonOf(m, language_));
    out += ",\"field\":";
    JsonNumber(out, m.field);
    if (m.file) {
      out += ",\"file\":";
      Json(out, *m.file);
    }
    if (m.resolved) out += ",\"resolved\":\"renamed\"";
    out += '}';
  }

  void Tail(std::string& out) override {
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
    // Inserted as it stands, so it must already be a complete JSON value; when empty, the key is
    // left out.
    if (!r_.hook_json.empty()) out += ",\"hook\":" + r_.hook_json;
    out += "}\n";
  }

 private:
  // A row up to its text value, or a file row's names.
  void RowHead(std::string& out, std::size_t i) const {
    // Must match the call it serves: a file row ends after its names, ready for RowTail, while a
    // text row ends at "value": and needs the quote from TextRowHead next.
    const Row& row = r_.rows[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(i) + ",\"name\":";
    Json(out, row.name);
    out += row.is_file ? ",\"kind\":\"file\"" : ",\"kind\":\"text\"";
    // Tests for presence, not for a nonzero value, so a reference to row 0 is written too.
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

  void RowTail(std::string& out, std::size_t i) const {
    const Row& row = r_.rows[i];
    out += ",\"size\":" + std::to_string(row.size);
    out += ",\"saved\":";
    // A row counts as saved exactly when it has a saved name; that same test decides whether
    // "savedAs" follows.
    out += row.saved_as ? "true" : "false";
    if (row.saved_as) {
      out += ",\"savedAs\":";
      Json(out, *row.saved_as);
    }
    if (!row.sha256.empty()) out += ",\"sha256\":\"" + row.sha256 + '"';
    if (!row.media_type.empty()) {
      out += ",\"mediaType\":";
      AppendJsonString(out, posix::FromUtf8(row.media_type));
    }
    // A row that was saved after all, under a new name, shows no error here; its message still
    // appears in the "errors" list. When several messages concern a row, this is the one its index
    // points to.
    if (row.message && !row.saved_as) {
      const Message& m = r_.messages[*row.message];
      out += ",\"error\":{\"code\":\"";
      out += m.code;
      out += "\",\"message\":";
      Json(out, m.text);
      out += ",\"text\":";
      Json(out, ReasonOf(m, language_));
      if (m.file) {
        out += ",\"file\":";
        Json(out, *m.file);
      }
      out += '}';
    }
    out += '}';
  }

  const Result& r_;
  PageLanguage language_;
};

}  // namespace

std::string HResult(std::uint32_t code) {
  char buffer[16];
  // Pads to eight uppercase digits, so 28 gives 0x0000001C. The output needs no JSON escaping, and
  // Tail puts it between quotes directly.
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

std::unique_ptr<ResultWriter> MakeJsonWriter(const Result& result, PageLanguage language) {
  return std::make_unique<JsonWriter>(result, language);
}

}  // namespace pallun::host::serve
