// GetInfo: reads the request body once and cuts every part out of it by byte
// searches, in one forward pass. File values are views into the body.
#include <unordered_map>

#include "parse/bytesearch.h"
#include "results/guard.h"

namespace pallun {

namespace {

constexpr char16_t kNonFile[] = u"NonFile";
constexpr char16_t kNonFileExt[] = u"NonFileExt";

// The run at `from` of `length` bytes; a start below 1 or a negative length
// is an invalid argument, which ends the parse.
std::span<const unsigned char> CheckedRun(const BodyView& body, std::int64_t from, std::int64_t length,
                                          const Platform& platform) {
  if (from < 1 || length < 0) throw platform.Fail(hr::InvalidCall);
  return body.Run(from, length);
}

// The base name of a client file name: what follows its last "\" or ":".
// A name without either (every current browser sends bare base names) is kept whole.
Text BaseName(const Text& client_name) {
  std::size_t sep = client_name.find_last_of(u"\\:");
  if (sep == Text::npos) return client_name;
  return client_name.substr(sep + 1);
}

// The characters after the last "."; the whole name when it holds none.
Text Extension(const Text& name) {
  std::size_t dot = name.rfind(u'.');
  if (dot == Text::npos) return name;
  return name.substr(dot + 1);
}

}  // namespace

void upload::GetInfo() {
  Guarded(0, [&] {
    if (!objRequest) throw Fail(hr::ObjectNotSet);
    std::int32_t count = objRequest->TotalBytes();
    const Bytes body_bytes = objRequest->BinaryRead(count);
    const BodyView body(body_bytes.span());

    const std::string crlf = TextToBytes(u"\r\n");
    const std::string header_key = TextToBytes(u"; name=") + '"';
    const std::string quote = "\"";
    const std::string file_test_key = TextToBytes(u"; filename=");
    const std::string file_name_key = TextToBytes(u"filename=") + '"';
    const std::string header_end = TextToBytes(u"\r\n\r\n");

    // The boundary line runs to the first CR LF; the delimiter is that line
    // without its CR LF (its length is -1 when the body holds no CR LF).
    const std::int64_t boundary_length = body.Find(crlf, 1) + 1;
    const std::int64_t delimiter_length = boundary_length - 2;
    auto delimiter = [&]() -> std::string_view {
      if (delimiter_length < 0) throw Fail(hr::InvalidCall);
      auto run = body.Run(1, delimiter_length);
      return {reinterpret_cast<const char*>(run.data()), run.size()};
    };
    auto run = [&](std::int64_t from, std::int64_t length) { return CheckedRun(body, from, length, platform_); };
    // A part's data starts after the blank line that ends its headers and ends
    // before the CR LF that precedes the next delimiter. The blank line must
    // come before that delimiter: a part whose headers never end (a body cut
    // off inside them, or a missing blank line) fails instead of taking the
    // next part's headers and data as its own. Returns {data start, data end}.
    auto find_data = [&](std::int64_t from) -> std::pair<std::int64_t, std::int64_t> {
      const std::int64_t headers_end = body.Find(header_end, from);
      std::int64_t closing = body.Find(delimiter(), from);
      if (headers_end == 0 || (closing != 0 && headers_end > closing)) throw Fail(hr::InvalidCall);
      const std::int64_t start = headers_end + 4;
      if (closing != 0 && closing < start) closing = body.Find(delimiter(), start);
      return {start, closing - 2};
    };

    std::vector<Text> names;
    std::vector<Value> values;
    std::vector<std::int32_t> sizes;
    std::vector<Text> file_names;
    std::vector<Text> file_exts;
    std::vector<char> is_file;
    std::vector<std::int32_t> occurrences;
    std::unordered_map<Text, std::int32_t> seen;

    // The count is the number of part headers walked: it grows as each header
    // is found, so a failure leaves the headers walked so far counted.
    lngFieldCount = 0;
    std::int64_t next = boundary_length;
    for (;;) {
      const std::int64_t h = body.Find(header_key, next);
      if (h == 0) break;  // no further part header: the epilogue is never parsed
      ++lngFieldCount;

      const std::int64_t q = body.Find(quote, h + static_cast<std::int64_t>(header_key.size()));
      const std::int64_t r = q + 1;
      Text name = BytesToText(run(h, r - h));
      text::RemoveAll(name, u"; name=");
      text::RemoveAll(name, u"\"");
      // Windows file names ignore letter case, so "F" after "f" is a later part
      // of the same temporary file name and gets a path of its own.
      const std::int32_t occurrence = ++seen[platform_.Lowercase(name)];

      // A file part has "; filename=" within the 15 bytes after the name's closing quote.
      const bool file_part = body.RunContains(r, 15, file_test_key);
      std::int64_t data_end;
      if (file_part) {
        const std::int64_t f = body.Find(file_name_key, r);
        const std::int64_t c = body.Find(quote, f + static_cast<std::int64_t>(file_name_key.size()));
        Text client_name = BytesToText(run(f, c - f));
        text::RemoveAll(client_name, u"filename=");
        text::RemoveAll(client_name, u"\"");
        // The file system would cut a name at NUL: judge and store what it would store.
        if (std::size_t nul = client_name.find(u'\0'); nul != Text::npos) client_name.resize(nul);
        Text base = BaseName(client_name);
        Text extension = Extension(base);

        const auto [s, end] = find_data(c);
        data_end = end;
        const std::int64_t size = data_end - s;
        run(s, size);  // a negative size (no delimiter follows) fails here
        Bytes data = body_bytes.Sub(static_cast<std::size_t>(s - 1), static_cast<std::size_t>(size));

        names.push_back(name);
        sizes.push_back(static_cast<std::int32_t>(size));
        values.emplace_back(data);
        file_names.push_back(std::move(base));
        file_exts.push_back(extension);
        is_file.push_back(true);
        occurrences.push_back(occurrence);
        CheckFilePart(name, data, static_cast<std::int32_t>(size), extension, occurrence);
      } else {
        // The value starts after the blank line that ends the part's headers,
        // so a text part may carry header lines (a Content-Type, say).
        const auto [s, end] = find_data(r);
        data_end = end;
        const std::int64_t size = data_end - s;
        Text value = BytesToText(run(s, size));

        names.push_back(std::move(name));
        sizes.push_back(static_cast<std::int32_t>(size));
        values.emplace_back(std::move(value));
        file_names.emplace_back(kNonFile);
        file_exts.emplace_back(kNonFileExt);
        is_file.push_back(false);
        occurrences.push_back(occurrence);
      }

      // The delimiter that closed the part starts at data_end + 2; followed by
      // "--" it is the closing delimiter and the walk ends.
      const std::int64_t after_delimiter = data_end + 2 + delimiter_length;
      if (body.At("--", after_delimiter)) break;
      next = data_end + boundary_length - 2;
    }

    // The spare slot at the end of every column.
    names.emplace_back();
    values.emplace_back(Empty{});
    sizes.push_back(0);
    file_names.emplace_back();
    file_exts.emplace_back();
    is_file.push_back(false);
    occurrences.push_back(0);

    arrFieldNames = std::move(names);
    arrFieldOccurrences = std::move(occurrences);
    arrFieldSizes = std::move(sizes);
    arrFieldValues = std::move(values);
    arrFileNames = std::move(file_names);
    arrFileExts = std::move(file_exts);
    arrIsFile = std::move(is_file);
    return 0;
  });
}

}  // namespace pallun
