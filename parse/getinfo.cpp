// GetInfo: reads the request body once and cuts every part out of it by byte
// searches, in one forward pass. File values are views into the body.
//
// The work is split in two walks so that each part costs only what its row
// holds: the first walk finds every part's positions (searches only, nothing
// decoded or allocated per part); the second, with the part count known,
// makes the columns at their final size and fills them, decoding names and
// values and running the acceptance checks of each file part in body order.
// A failure found by the first walk is raised once the parts before it are
// done, so what a page sees is what one walk doing both would leave.
#include <exception>
#include <memory>
#include <tuple>

#include "parse/bytesearch.h"
#include "results/guard.h"

namespace pallun {

namespace {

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

// Where one part lies in the body, as 1-based positions. A body is at most
// 2^31 - 1 bytes (its length is a 32-bit count), so every position fits 32 bits.
struct PartBounds {
  std::uint32_t header = 0;       // the part header key
  std::uint32_t name_end = 0;     // right after the quote that closes the name
  std::uint32_t client_from = 0;  // file parts: the file name key
  std::uint32_t client_end = 0;   // file parts: the quote that closes the client file name
  std::uint32_t data_start = 0;
  std::uint32_t data_end = 0;  // right after the data
  bool file = false;
};

// The parts found, in blocks that are never moved or copied as the list grows.
class PartList {
 public:
  PartBounds& Add() {
    if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<PartBounds[]>(kBlock));
    PartBounds& part = blocks_.back()[size_ & (kBlock - 1)];
    ++size_;
    return part;
  }
  const PartBounds& operator[](std::size_t i) const { return blocks_[i / kBlock][i & (kBlock - 1)]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<PartBounds[]>> blocks_;
  std::size_t size_ = 0;
};

// The text of a name or client file name: the run decoded, every `key` removed
// from it, then every double quote. Plain ASCII is handled on the bytes, which
// are then the characters, and the text is made once at its final size.
Text HeaderText(const upload& up, const AnsiCodePage& page, std::span<const unsigned char> run, std::string_view key) {
  if (!page.AsciiIsIdentity() || !IsAscii(run)) {
    Text text = up.BytesToText(run);
    text::RemoveAll(text, text::FromAscii(key));
    text::RemoveAll(text, u"\"");
    return text;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(run.data()), run.size());
  auto kept = [&](auto&& emit) {
    for (std::size_t from = 0;;) {
      const std::size_t at = bytes.find(key, from);
      const std::size_t end = at == std::string_view::npos ? bytes.size() : at;
      for (std::size_t i = from; i < end; ++i) {
        if (bytes[i] != '"') emit(bytes[i]);
      }
      if (at == std::string_view::npos) return;
      from = at + key.size();
    }
  };
  std::size_t length = 0;
  kept([&](char) { ++length; });
  Text text(length, u'\0');
  std::size_t j = 0;
  kept([&](char c) { text[j++] = static_cast<unsigned char>(c); });
  return text;
}

// Counts the parts of each field name with letter case ignored, as the
// platform's lowercase mapping ignores it: one hash lookup a part, linear in
// the number of parts. Each slot of the table holds the latest row of one name,
// whose count is in `occurrences`. ASCII names are folded on the fly when the
// platform maps A-Z to a-z and leaves the rest of ASCII alone (checked once);
// other names go through the platform's mapping.
class NameCounter {
 public:
  NameCounter(const Platform& platform, const std::vector<Text>& names, const std::vector<std::int32_t>& occurrences,
              std::size_t expected)
      : platform_(platform), names_(names), occurrences_(occurrences) {
    Text ascii(128, u'\0');
    for (char16_t c = 0; c < 128; ++c) ascii[c] = c;
    const Text lowered = platform.Lowercase(ascii);
    fold_ascii_ = lowered.size() == 128;
    for (char16_t c = 0; c < 128 && fold_ascii_; ++c) fold_ascii_ = lowered[c] == Fold(c);
    // At most two thirds full: short probe runs in a table small enough to stay in cache.
    std::size_t capacity = 16;
    while (capacity * 2 < expected * 3) capacity *= 2;
    slots_.assign(capacity, Slot{});
  }

  // Which part of its name (1 for the first) the name of `row` is; every
  // earlier row has its count in `occurrences`.
  std::int32_t Count(std::size_t row) {
    const Text& name = names_[row];
    Text lowered;
    const bool fold = Foldable(name);
    if (!fold) lowered = platform_.Lowercase(name);
    const TextView key = fold ? TextView(name) : TextView(lowered);
    const std::uint32_t hash = Hash(key, fold);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.row == kFree) {
        slot.hash = hash;
        slot.row = static_cast<std::int32_t>(row);
        if (++used_ * 3 > slots_.size() * 2) Grow();
        return 1;
      }
      if (slot.hash == hash && Same(names_[static_cast<std::size_t>(slot.row)], key, fold)) {
        const std::int32_t count = occurrences_[static_cast<std::size_t>(slot.row)] + 1;
        slot.row = static_cast<std::int32_t>(row);
        return count;
      }
    }
  }

 private:
  static constexpr std::int32_t kFree = -1;
  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t row = kFree;
  };

  static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  bool Foldable(TextView text) const {
    char16_t high = 0;
    for (char16_t c : text) high |= c;
    return fold_ascii_ && high < 0x80;
  }
  static std::uint32_t Hash(TextView key, bool fold) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char16_t c : key) {
      h ^= fold ? Fold(c) : c;
      h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
  }
  // Whether an earlier row's name lowercases to `key` (folded when `fold`).
  bool Same(const Text& stored, TextView key, bool fold) const {
    if (stored.size() != key.size()) return false;
    if (!Foldable(stored)) return platform_.Lowercase(stored) == (fold ? Folded(key) : Text(key));
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (Fold(stored[i]) != (fold ? Fold(key[i]) : key[i])) return false;
    }
    return true;
  }
  static Text Folded(TextView text) {
    Text out(text);
    for (char16_t& c : out) c = Fold(c);
    return out;
  }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.row == kFree) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].row != kFree) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  const Platform& platform_;
  const std::vector<Text>& names_;
  const std::vector<std::int32_t>& occurrences_;
  bool fold_ascii_ = false;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace

void upload::GetInfo() {
  Guarded(0, [&] {
    if (!objRequest) throw Fail(hr::ObjectNotSet);
    std::int32_t count = objRequest->TotalBytes();
    const Bytes body_bytes = objRequest->BinaryRead(count);
    const BodyView body(body_bytes.span());
    const AnsiCodePage& page = platform_.CodePage();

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

    // First walk: the positions of every part. Every part header found is
    // counted, the one whose part fails included.
    PartList parts;
    std::exception_ptr failure;
    try {
      std::int64_t next = boundary_length;
      for (;;) {
        const std::int64_t h = body.Find(header_key, next);
        if (h == 0) break;  // no further part header: the epilogue is never parsed
        PartBounds& part = parts.Add();

        const std::int64_t q = body.Find(quote, h + static_cast<std::int64_t>(header_key.size()));
        const std::int64_t r = q + 1;
        run(h, r - h);
        part.header = static_cast<std::uint32_t>(h);
        part.name_end = static_cast<std::uint32_t>(r);

        // A file part has "; filename=" within the 15 bytes after the name's closing quote.
        part.file = body.RunContains(r, 15, file_test_key);
        std::int64_t s, e;
        if (part.file) {
          const std::int64_t f = body.Find(file_name_key, r);
          const std::int64_t c = body.Find(quote, f + static_cast<std::int64_t>(file_name_key.size()));
          run(f, c - f);
          part.client_from = static_cast<std::uint32_t>(f);
          part.client_end = static_cast<std::uint32_t>(c);
          std::tie(s, e) = find_data(c);
        } else {
          // The value starts after the blank line that ends the part's headers,
          // so a text part may carry header lines (a Content-Type, say).
          std::tie(s, e) = find_data(r);
        }
        run(s, e - s);  // a negative size (no delimiter follows) fails here
        part.data_start = static_cast<std::uint32_t>(s);
        part.data_end = static_cast<std::uint32_t>(e);

        // The delimiter that closed the part starts at e + 2; followed by
        // "--" it is the closing delimiter and the walk ends.
        if (body.At("--", e + 2 + delimiter_length)) break;
        next = e + boundary_length - 2;
      }
    } catch (const Failure&) {
      failure = std::current_exception();
    }
    // The part that failed has its header counted but no row.
    const std::size_t rows = failure ? parts.size() - 1 : parts.size();

    // Second walk: the rows, each column made once at its final size (one
    // spare slot at the end).
    std::vector<Text> names;
    std::vector<Value> values;
    std::vector<std::int32_t> sizes;
    std::vector<Text> file_names;
    std::vector<Text> file_exts;
    std::vector<std::int32_t> file_rows;
    std::vector<char> is_file;
    std::vector<std::int32_t> occurrences;
    names.reserve(rows + 1);
    values.reserve(rows + 1);
    sizes.reserve(rows + 1);
    file_rows.reserve(rows + 1);
    is_file.reserve(rows + 1);
    occurrences.reserve(rows + 1);
    // Windows file names ignore letter case, so "F" after "f" is a later part
    // of the same temporary file name and gets a path of its own.
    NameCounter counter(platform_, names, occurrences, rows);

    lngFieldCount = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const PartBounds& part = parts[i];
      ++lngFieldCount;
      names.push_back(HeaderText(*this, page, body.Run(part.header, static_cast<std::int64_t>(part.name_end) - part.header), "; name="));
      const Text& name = names.back();
      const std::int32_t occurrence = counter.Count(i);
      occurrences.push_back(occurrence);
      const std::int64_t size = static_cast<std::int64_t>(part.data_end) - part.data_start;
      sizes.push_back(static_cast<std::int32_t>(size));
      is_file.push_back(part.file);
      if (part.file) {
        Text client_name = HeaderText(*this, page, body.Run(part.client_from, static_cast<std::int64_t>(part.client_end) - part.client_from), "filename=");
        // The file system would cut a name at NUL: judge and store what it would store.
        if (std::size_t nul = client_name.find(u'\0'); nul != Text::npos) client_name.resize(nul);
        Text base = BaseName(client_name);
        Text extension = Extension(base);
        Bytes data = body_bytes.Sub(static_cast<std::size_t>(part.data_start - 1), static_cast<std::size_t>(size));
        values.emplace_back(data);
        file_rows.push_back(static_cast<std::int32_t>(file_names.size()));
        file_names.push_back(std::move(base));
        file_exts.push_back(std::move(extension));
        CheckFilePart(name, data, static_cast<std::int32_t>(size), file_exts.back(), occurrence);
      } else {
        values.emplace_back(BytesToText(body.Run(part.data_start, size)));
        file_rows.push_back(kTextRow);
      }
    }
    lngFieldCount = static_cast<std::int32_t>(parts.size());
    if (failure) std::rethrow_exception(failure);

    // The spare slot at the end of every column.
    names.emplace_back();
    values.emplace_back(Empty{});
    sizes.push_back(0);
    file_rows.push_back(kSpareRow);
    is_file.push_back(false);
    occurrences.push_back(0);

    arrFieldNames = std::move(names);
    mapFirstRows.clear();
    arrFieldOccurrences = std::move(occurrences);
    arrFieldSizes = std::move(sizes);
    arrFieldValues = std::move(values);
    arrFileNames = std::move(file_names);
    arrFileExts = std::move(file_exts);
    arrFileRows = std::move(file_rows);
    arrIsFile = std::move(is_file);
    return 0;
  });
}

}  // namespace pallun
