// The pages of `pallun serve` (serve_page.h): the form, its files, the short
// message page, and the upload page, which runs the object (page_run.cpp)
// and streams its result through the writer the client asked for.
#include "host/serve_page.h"

#include <algorithm>

#include "host/page_writers.h"

namespace pallun::host::serve {

namespace {

using posix::FromUtf8;

// A page is cut into pieces of about this size.
constexpr std::size_t kPieceSize = 32 * 1024;

// A text value longer than this (in code units) is written a slice at a
// time, so that no piece of the answer holds a long value whole.
constexpr std::size_t kValueSlice = 16 * 1024;

Text U(std::string_view utf8) { return FromUtf8(utf8); }

// The end of the slice of `text` that begins at `from`: kValueSlice code
// units on, or one more where that would part a surrogate pair.
std::size_t SliceEnd(TextView text, std::size_t from) {
  std::size_t end = std::min(text.size(), from + kValueSlice);
  if (end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) ++end;
  return end;
}

// The result written in pieces by one of its writers: the head, the rows a
// batch at a time (a long text value a slice at a time), the messages, the
// tail.
class ResultStream : public PageStream {
 public:
  // `writer` writes `*result`, which the stream keeps.
  ResultStream(std::shared_ptr<const Result> result, std::unique_ptr<ResultWriter> writer)
      : owner_(std::move(result)), r_(*owner_), writer_(std::move(writer)) {}

  bool Next(std::string& piece) override {
    piece.clear();
    while (piece.size() < kPieceSize) {
      switch (phase_) {
        case Phase::Head:
          writer_->Head(piece);
          phase_ = Phase::Rows;
          break;
        case Phase::Rows:
          if (row_ == r_.rows.size()) {
            writer_->RowsEnd(piece);
            phase_ = Phase::Messages;
            break;
          }
          RowPart(piece);
          break;
        case Phase::Messages:
          if (message_ == r_.messages.size()) {
            phase_ = Phase::Tail;
            break;
          }
          writer_->MessageItem(piece, message_++);
          break;
        case Phase::Tail:
          writer_->Tail(piece);
          phase_ = Phase::Done;
          return true;
        case Phase::Done:
          return false;
      }
    }
    return true;
  }

 private:
  enum class Phase { Head, Rows, Messages, Tail, Done };

  // The next part of the row under way: a whole row, or a text row's
  // beginning, a slice of its value, its end.
  void RowPart(std::string& out) {
    const Row& row = r_.rows[row_];
    if (row.is_file) {
      writer_->FileRow(out, row_++);
      return;
    }
    if (value_at_ == TextView::npos) {
      writer_->TextRowHead(out, row_);
      value_at_ = 0;
    }
    if (value_at_ < row.value.size()) {
      const std::size_t end = SliceEnd(row.value, value_at_);
      writer_->ValueSlice(out, row.value.substr(value_at_, end - value_at_));
      value_at_ = end;
      if (value_at_ < row.value.size()) return;
    }
    writer_->TextRowTail(out, row_++);
    value_at_ = TextView::npos;
  }

  std::shared_ptr<const Result> owner_;  // shared by the streams of one result
  const Result& r_;
  std::unique_ptr<ResultWriter> writer_;
  Phase phase_ = Phase::Head;
  std::size_t row_ = 0;
  std::size_t message_ = 0;
  std::size_t value_at_ = TextView::npos;  // within a text row's value: where its next slice begins
};

// The form's files, by path, and their types.
constexpr std::pair<std::string_view, std::string_view> kPublic[] = {
    {"/assets/style.css", "text/css; charset=utf-8"},
    {"/assets/upload.js", "text/javascript; charset=utf-8"},
    {"/assets/upload-result.schema.json", "application/schema+json"},
};

// The allowed extensions as the file picker's accept attribute: ".jpg,.png".
Text AcceptOf(const Text& allow_exts) {
  Text accept;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = allow_exts.find(u',', from);
    Text entry = allow_exts.substr(from, comma == Text::npos ? Text::npos : comma - from);
    std::erase(entry, u' ');
    if (!entry.empty()) accept += (accept.empty() ? u"" : u",") + (u"." + entry);
    if (comma == Text::npos) break;
    from = comma + 1;
  }
  return accept;
}

}  // namespace

PageOutput FormPage(const posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                    PageLanguage language) {
  auto value = [&](std::string_view key) -> Text {
    if (key == "charset") return U(charset);
    if (key == "texts_json") return U(ScriptJson(TextsJson(language)));
    if (key == "allow_exts") return EscapeHtml(settings.allow_exts);
    if (key == "max_size_bytes") return text::Decimal(settings.max_size);
    if (key == "max_request_bytes") return U(std::to_string(settings.max_request));
    // The browser's file picker offers the allowed extensions first.
    if (key == "accept")
      return settings.allow_exts.empty() ? Text() : u" accept=\"" + EscapeHtml(AcceptOf(settings.allow_exts)) + u"\"";
    if (key == "limits") {
      const Text exts = settings.allow_exts.empty() ? Say(language, "all_exts") : settings.allow_exts;
      return EscapeHtml(
          Fill(Say(language, "limits"),
               {{"exts", exts},
                {"max_size", platform.FormatNumber2(settings.max_size / 1024.0)},
                {"max_request", platform.FormatNumber2(static_cast<double>(settings.max_request) / 1048576.0)}}));
    }
    return EscapeHtml(Say(language, key));
  };
  return {HtmlType(charset), Encoder(platform.CodePage(), charset)(FillTemplate("form.html", value))};
}

bool IsAsset(std::string_view path) {
  return std::any_of(std::begin(kPublic), std::end(kPublic), [&](const auto& asset) { return asset.first == path; });
}

std::optional<PageOutput> AssetPage(std::string_view path) {
  for (const auto& [name, type] : kPublic) {
    if (path == name) return PageOutput{std::string(type), std::string(Asset(name.substr(8)))};
  }
  return std::nullopt;
}

PageOutput MessagePage(const posix::PosixPlatform& platform, const std::string& charset, PageLanguage language,
                       const std::string& title_utf8, const std::string& text_utf8) {
  auto value = [&](std::string_view key) -> Text {
    if (key == "charset") return U(charset);
    if (key == "title") return EscapeHtml(U(title_utf8));
    if (key == "text") return EscapeHtml(U(text_utf8));
    return EscapeHtml(Say(language, key));
  };
  return {HtmlType(charset), Encoder(platform.CodePage(), charset)(FillTemplate("message.html", value))};
}

StreamedPage UploadPage(posix::PosixPlatform& platform, const PageSettings& settings, const std::string& charset,
                        PageLanguage language, std::shared_ptr<RequestObject> request, const std::string& session_id,
                        bool json, const UploadChecks& checks) {
  UploadRun run = RunUpload(platform, settings, std::move(request), session_id, checks);
  StreamedPage page;
  page.status = run.result.status;
  page.log_lines = std::move(run.log_lines);
  if (run.refusal) {
    page.refusal = std::move(run.refusal);
    return page;
  }
  for (const Row& row : run.result.rows) {
    if (row.is_file) ++(row.saved_as ? page.files_saved : page.files_not_saved);
  }
  page.content_type = json ? "application/json; charset=utf-8" : HtmlType(charset);
  run.result.hook_json = checks.hook_json;
  auto shared = std::make_shared<const Result>(std::move(run.result));
  auto writer = [&](bool as_json) {
    return as_json ? MakeJsonWriter(*shared, language)
                   : MakeHtmlWriter(*shared, language, Encoder(platform.CodePage(), charset), charset);
  };
  if (settings.result_for_hook) {
    ResultStream stream(shared, writer(true));
    for (std::string piece; stream.Next(piece);) page.result_json += piece;
  }
  page.body = std::make_unique<ResultStream>(shared, writer(json));
  return page;
}

}  // namespace pallun::host::serve
