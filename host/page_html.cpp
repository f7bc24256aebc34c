// The upload page's result as HTML: the verdict, a table of the rows with
// each file's outcome in the visitor's words, and the component's own record
// (its messages, CurrError, Errors, the failed members) folded away.
#include "host/page_writers.h"

namespace pallun::host::serve {

namespace {

Text U(std::string_view utf8) { return posix::FromUtf8(utf8); }
Text Number(std::int64_t n) { return text::Decimal(n); }

class HtmlWriter final : public ResultWriter {
 public:
  HtmlWriter(const Result& result, PageLanguage language, Encoder encoder, std::string charset)
      : r_(result), language_(language), encode_(encoder), charset_(std::move(charset)) {}

  void Head(std::string& out) override {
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

  // A file row: its name, size and outcome, with the reason a file was not
  // saved in the visitor's words. A file no message names was not saved
  // because the request was refused as a whole.
  void FileRow(std::string& out, std::size_t i) override {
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
        reason = ReasonOf(m, language_);
        if (m.file) reason += Fill(T("names_file"), {{"name", *m.file}});
      }
      h += u"<td class=\"no\">" + EscapeHtml(Fill(T("not_saved_because"), {{"reason", reason}})) + u"</td>";
    }
    encode_.Append(out, h + u"</tr>\n");
  }

  void TextRowHead(std::string& out, std::size_t i) override {
    const Row& row = r_.rows[i];
    encode_.Append(out, u"<tr class=\"text\"><td>" + Number(static_cast<std::int64_t>(i)) + u"</td><td>" +
                            EscapeHtml(row.name) + u"</td><td class=\"v\">");
  }

  void ValueSlice(std::string& out, TextView slice) override { encode_.Append(out, EscapeHtml(slice)); }

  void TextRowTail(std::string& out, std::size_t i) override {
    const Row& row = r_.rows[i];
    encode_.Append(out, u"</td><td data-label=\"" + EscapeHtml(T("col_size")) + u"\">" + Number(row.size) +
                            u"</td><td>" + EscapeHtml(T("text_field")) + u"</td></tr>\n");
  }

  // The component's own record, for whoever needs it, folded away.
  void RowsEnd(std::string& out) override {
    out += "</tbody></table>\n";
    encode_.Append(out, u"<details id=\"details\"><summary>" + EscapeHtml(T("details")) + u"</summary>\n");
    if (!r_.messages.empty())
      encode_.Append(out, u"<h2>" + EscapeHtml(T("errors_heading")) + u"</h2>\n<ol id=\"messages\">\n");
  }

  void MessageItem(std::string& out, std::size_t i) override {
    encode_.Append(out, u"<li>" + MessageHtml(r_.messages[i]) + u"</li>\n");
  }

  void Tail(std::string& out) override {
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
  const Text& T(std::string_view key) const { return Say(language_, key); }

  // A fixed message as it stands, with its English gloss on the English page
  // and the file an "exists" names.
  Text MessageHtml(const Message& m) const {
    Text h = u"<span class=\"msg\" data-code=\"" + U(m.code) + u"\">" + EscapeHtml(m.text) + u"</span>";
    if (m.file) h += EscapeHtml(Fill(T("names_file"), {{"name", *m.file}}));
    if (language_ == PageLanguage::English) h += u" <span class=\"gloss\">(" + EscapeHtml(GlossOf(m)) + u")</span>";
    return h;
  }

  const Result& r_;
  PageLanguage language_;
  Encoder encode_;
  std::string charset_;
};

}  // namespace

std::unique_ptr<ResultWriter> MakeHtmlWriter(const Result& result, PageLanguage language, Encoder encoder,
                                             std::string charset) {
  return std::make_unique<HtmlWriter>(result, language, encoder, std::move(charset));
}

}  // namespace pallun::host::serve
