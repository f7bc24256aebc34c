// The multipart scanner: fed the request body in chunks of any size, it finds
// the parts by the component's byte rules and reports each one to a sink as
// events. It knows nothing of the upload object or the platform: it reports
// byte runs and leaves decoding, the field table and the acceptance checks to
// its caller.
//
// Events, in order, for each part:
//   PartBegin   the part is counted (its name key was found, or its header
//               block was read by the disposition reader);
//   PartHeader  its header runs and its header block; its data starts next;
//   PartData    its data, in pieces (none for empty data);
//   PartEnd     the delimiter after its data was found.
// or, at any point after PartBegin, PartFailed: the part under way fails
// and nothing more is reported. Scanning ends without an event when no
// further part is found or after the closing delimiter.
//
// Spans handed to the sink are valid during the call only. A body fed whole
// by FeedLast is never copied: every span is a view into the chunk, so a
// caller holding the chunk can keep views into it instead of copies.
//
// State between chunks is bounded: the current part's header stretch (at
// most Options::max_held bytes; more fails the part with kTooLong), the
// delimiter (at most half that) and a delimiter-length tail of data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parse/bytesearch.h"
#include "parse/disposition.h"

namespace pallun {

using ByteSpan = std::span<const unsigned char>;

// The component's byte rules, in one place: the keys they search for and
// the reason for each (parse/scanner.cpp tells how the searches run).
namespace byte_rules {
// The boundary line ends at the body's first CR LF, after any CR LF pairs
// the body starts with (a preamble of empty lines, as some clients write).
constexpr std::string_view kLineEnd = "\r\n";
// A part header: the field name follows this key and ends at the next quote.
// The name is the run from the key through that quote, with every
// kNameKeyText and every quote removed.
constexpr std::string_view kNameKey = "; name=\"";
constexpr std::string_view kNameKeyText = "; name=";
constexpr std::string_view kQuote = "\"";
// A file part has this key within the 15 bytes after the name's closing
// quote, so starting within the first five of them: browsers write it right
// after the name. A part whose header block holds kFileFirstKey before the
// name key (a client that writes `filename` first) has its block read by the
// disposition reader, which tells a file part whatever the order.
constexpr std::string_view kFileTestKey = "; filename=";
constexpr std::uint64_t kFileTestSpan = 15;
constexpr std::string_view kFileFirstKey = "filename";
// A part the byte rules find to be text whose header block holds
// kExtendedKey and nowhere kPlainFileKey (a client that names the file by
// an RFC 5987 ext-value alone) also has its block read by the disposition
// reader: the part is a file part when the reader finds one. A block that
// holds kPlainFileKey as well stays as the byte rules read it (a text part
// whose `filename=` lies past the file test's span was always text).
constexpr std::string_view kExtendedKey = "filename*";
constexpr std::string_view kPlainFileKey = "filename=";
// The client file name follows this key and ends at the next quote, and is
// the run from the key up to that quote, with every kFileNameKeyText and
// every quote removed.
constexpr std::string_view kFileNameKey = "filename=\"";
constexpr std::string_view kFileNameKeyText = "filename=";
// A file part whose client file name's closing quote follows an odd run of
// kEscape bytes (counted back to the quote that opens the name) has an
// escaped quote there: Go's mime/multipart writer writes a quote in a file
// name as `\"` (and a backslash as `\\`). Its block is read by the
// disposition reader, which takes a backslash's next byte as it is; the part
// is the reader's when it reads the block as a file part's, and otherwise the
// byte rules' as before (`filename="C:\dir\"`, an old client's path ending
// in a backslash, reads as no file name there and stays the byte rules').
constexpr char kEscape = '\\';
// The blank line that ends a part's headers; the data starts after it. It
// must come before any delimiter: a part whose headers never end (a body cut
// off inside them, or a missing blank line) fails rather than take the next
// part's headers and data as its own.
constexpr std::string_view kBlankLine = "\r\n\r\n";
// After a delimiter, these two bytes make it the closing delimiter: the
// scan ends and the epilogue after it is never parsed.
constexpr std::string_view kClosingMark = "--";
// The data ends this many bytes (the CR LF of the delimiter line) before the
// delimiter, whatever those bytes are. A delimiter right after the blank
// line (a part that ends after its headers: their last CR LF is the
// delimiter line's) leaves the data empty.
constexpr std::uint64_t kDataTrailer = 2;
// The byte rules search for the next part header from this many bytes
// before the end of the delimiter that closed the previous part: they step
// from the data's end by the boundary line's length, which is the
// delimiter's length plus its CR LF, less two.
constexpr std::uint64_t kNextPartBack = 2;
}  // namespace byte_rules

// Where a part failed; every failure ends the scan.
enum class ScanStage {
  kName,         // no quote closes the field name
  kFileName,     // a file part lacks `filename="` or the quote that closes it
  kHeaderEnd,    // no blank line ends the headers, or a delimiter comes first
  kData,         // no delimiter follows the data (or it starts inside the blank line's end)
  kNoDelimiter,  // the body holds no CR LF, so there is no delimiter
  kTooLong,  // the delimiter is longer than longest_delimiter(), or, fed in chunks, the header stretch outgrew max_held
};

// Which rules read a part's header.
enum class HeaderRoad {
  kByteRules,    // the component's byte rules: name_run and client_run
  kDisposition,  // the disposition reader, for a block the byte rules cannot read
};

struct ScannedHeader {
  HeaderRoad road = HeaderRoad::kByteRules;
  bool file = false;
  // Byte rules: the run from the name key through the quote that closes the
  // name (the caller removes the key and the quotes), and for a file part the
  // run from the file name key up to the quote that closes it.
  ByteSpan name_run;
  ByteSpan client_run;
  // Where those runs and the part's data start, as stream offsets (0-based).
  std::uint64_t name_at = 0;
  std::uint64_t client_at = 0;
  std::uint64_t data_at = 0;
  // The disposition reader's result (road kDisposition).
  const Disposition* disposition = nullptr;
  // The header block: from after the delimiter line through the CR LF of its
  // last header line, as stream offsets (0-based), and its bytes. Both are
  // set only when the block is at most Scanner::kMaxBlock bytes and the part's
  // header key lies in it (or the disposition reader read it).
  std::uint64_t block_begin = 0;
  std::uint64_t block_end = 0;
  std::optional<ByteSpan> block;
};

class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void PartBegin() = 0;
  virtual void PartHeader(const ScannedHeader& header) = 0;
  virtual void PartData(ByteSpan piece) = 0;
  virtual void PartEnd() = 0;
  virtual void PartFailed(ScanStage stage) = 0;
};

class Scanner {
 public:
  struct Options {
    // The most bytes held between chunks for one part's header stretch.
    // It also bounds the delimiter, fed in chunks or whole (see
    // longest_delimiter).
    std::size_t max_held = 64 * 1024;
    // Whether header blocks the byte rules cannot read go to the disposition
    // reader; off, the scanner is the byte rules alone.
    bool disposition_road = true;
    // Chunks smaller than this (or than twice the delimiter) are gathered
    // before they are scanned; 0 scans every chunk as it comes.
    std::size_t gather = 4096;
    // Whether PartHeader carries the header block of a part the byte rules
    // read (a sink that only keeps the runs can save the work).
    bool report_blocks = true;

    // The longest delimiter a body may have, however it comes: a longer one
    // fails the scan with kTooLong once its boundary line ends (after a
    // PartBegin, as a part that fails). Half of max_held, since a
    // part's header stretch is held with a delimiter's length after its
    // blank line: a header of up to the other half is read in chunks as it
    // is read whole.
    std::size_t longest_delimiter() const { return max_held / 2; }
  };

  explicit Scanner(ScanSink& sink) : Scanner(sink, Options{}) {}
  Scanner(ScanSink& sink, Options options);

  // The next chunk of the body.
  void Feed(ByteSpan chunk);
  // The body has ended.
  void Finish();
  // The last chunk: Feed and Finish in one, every span a view into `chunk`.
  void FeedLast(ByteSpan chunk);

  // True once the scan has ended (closing delimiter, failure, or Finish).
  bool done() const { return state_ == State::kDone; }

  // The longest header block the disposition reader is given.
  static constexpr std::size_t kMaxBlock = 16 * 1024;
  // The max_held of both roads of GetInfo: a header of up to 512 KiB (a
  // client name of hundreds of thousands of characters) is read in pieces as
  // it is read whole, and a delimiter longer than 512 KiB fails on both.
  static constexpr std::size_t kGetInfoHeld = 1 << 20;

 private:
  enum class State {
    kFirstLine,      // the boundary line, up to its CR LF
    kSeekName,       // the next part's name key (and its header block)
    kNameQuote,      // the quote that closes the name
    kFileTest,       // the bytes after the name that tell a file part
    kFileFirst,      // a part whose block the byte rules may misread (see ReaderJudges): the reader judges
    kFileNameKey,    // the client file name's key
    kFileNameQuote,  // the quote that closes the client file name
    kHeaderEnd,      // the blank line, before any delimiter
    kData,           // the delimiter after the data
    kClosingMark,    // the two bytes after that delimiter
    kDone,
  };

  // A forward search: no match starts before `pos`.
  struct Search {
    std::uint64_t pos = 0;
  };

  // The header block of the part under way, tracked for the disposition
  // reader while it can still be read.
  struct Block {
    std::uint64_t delimiter_end = 0;     // where the delimiter before it ends
    std::optional<std::uint64_t> begin;  // BlockBegin, once it is known for good
    Search blank, delimiter;
    std::optional<std::uint64_t> blank_at;
    std::optional<std::uint64_t> delimiter_at;  // the first delimiter after delimiter_end
    std::optional<std::uint64_t> name_key;      // set by the pass (below)
    // The flags last, side by side, so that a new block is a few stores.
    bool open = false;
    // After a block no road read: watching for a delimiter before the next name key.
    bool watching = false;
    // Its bytes are still at hand (it may still be short enough to read).
    bool held = true;
    // One pass over the block, made when it lay whole in the chunk: its
    // blank line (then in blank_at), the part's name key before it, and
    // whether `filename` comes before that key. `passed` once tried.
    bool passed = false;
    bool marked = false;
    bool file_first = false;
    // Whether the block holds kExtendedKey and kPlainFileKey (set when marked).
    bool extended = false;
    bool plain_file = false;
  };
  enum class Watch { kNeedMore, kAgain, kNameKey };

  void Process(ByteSpan chunk, bool last);
  // The states' work, one after another, until one needs more bytes or the scan is done.
  void Step();
  std::uint64_t End() const { return chunk_begin_ + chunk_.size(); }
  std::uint64_t HeldEnd() const { return held_begin_ + held_.size(); }
  // The bytes [from, to) as one span: a view into the chunk or the held
  // bytes, or the held bytes extended by the chunk's first bytes.
  ByteSpan Contiguous(std::uint64_t from, std::uint64_t to) {
    if (from >= chunk_begin_) return chunk_.subspan(from - chunk_begin_, to - from);
    return JoinHeld(from, to);
  }
  ByteSpan JoinHeld(std::uint64_t from, std::uint64_t to);
  bool IsDelimiter(std::string_view key) const {
    return key.data() == delimiter_.data() && key.size() == delimiter_.size();
  }
  // SearchBytes, the delimiter through delimiter_key_.
  const unsigned char* Find(const unsigned char* data, std::size_t size, std::string_view key) {
    if (IsDelimiter(key)) return delimiter_key_.Find(data, size);
    return SearchBytes(data, size, key);
  }
  // The places a short delimiter's search tests in place before the general
  // search (see NearDelimiter).
  static constexpr std::size_t kNearPlaces = 64;
  static constexpr std::size_t kNearMisses = 4;
  // A short delimiter's first match among the first kNearPlaces places of
  // [data, data + size): set in `hit`, with true; true with no hit when
  // none of them holds it; false when undecided (too few bytes, a long
  // delimiter, or more than kNearMisses near-misses), for the general search.
  bool NearDelimiter(const unsigned char* data, std::size_t size, const unsigned char*& hit) const;
  // The first match of `key` that starts at or after search.pos and ends by
  // `limit`; otherwise search.pos moves to the first start not yet ruled out.
  std::optional<std::uint64_t> Advance(Search& search, std::string_view key, std::uint64_t limit);
  std::optional<std::uint64_t> Advance(Search& search, std::string_view key) { return Advance(search, key, End()); }
  // Advance(search, delimiter_), made in place when the search starts in the
  // chunk. Linear as Advance is: at most kNearPlaces places tested where they
  // stand, then the general search from past them, and a miss moves
  // search.pos past every start ruled out, so no byte is searched twice.
  std::optional<std::uint64_t> AdvanceDelimiter(Search& search) {
    const std::uint64_t limit = End();
    if (search.pos < chunk_begin_) return Advance(search, delimiter_, limit);
    if (search.pos + delimiter_.size() > limit) return std::nullopt;
    const unsigned char* from = chunk_.data() + (search.pos - chunk_begin_);
    std::uint64_t skipped = 0;
    const unsigned char* near = nullptr;
    if (NearDelimiter(from, limit - search.pos, near)) {
      if (near) return search.pos + static_cast<std::uint64_t>(near - from);
      skipped = kNearPlaces;
    }
    if (const unsigned char* hit = delimiter_key_.Find(from + skipped, limit - search.pos - skipped)) {
      return search.pos + static_cast<std::uint64_t>(hit - from);
    }
    search.pos = limit - delimiter_.size() + 1;
    return std::nullopt;
  }
  // Advance(search, kQuote): a search that starts in the chunk is one memchr,
  // in place; a miss moves search.pos to the chunk's end, so no byte is searched twice.
  std::optional<std::uint64_t> AdvanceQuote(Search& search) {
    if (search.pos < chunk_begin_ || search.pos >= End()) return Advance(search, byte_rules::kQuote);
    const unsigned char* from = chunk_.data() + (search.pos - chunk_begin_);
    const auto* hit = static_cast<const unsigned char*>(
        std::memchr(from, byte_rules::kQuote[0], static_cast<std::size_t>(End() - search.pos)));
    if (hit) return search.pos + static_cast<std::uint64_t>(hit - from);
    search.pos = End();
    return std::nullopt;
  }
  bool BytesUpTo(std::uint64_t to) const { return at_end_ || End() >= to; }

  bool FirstLine();
  bool FileFirst();
  // Hands the part to FileFirst, which falls back to the blank line search from `from`.
  void ReaderJudges(std::uint64_t from);
  // Whether the client file name's quote at `quote` follows an odd run of kEscape.
  bool EscapedQuote(std::uint64_t quote);
  // Whether the block [BlockBegin, blank_at) holds kExtendedKey and no kPlainFileKey.
  bool ExtendedOnly(std::uint64_t blank_at);
  bool SeekName();
  void PassBlock();
  bool FileNameKey();
  void StartHeaderEnd(std::uint64_t from);
  bool HeaderEnd();
  bool Data();
  bool ClosingMark();
  // The part's block judged: true when the disposition reader read it.
  bool ReadBlock(std::uint64_t blank_at);
  bool AdvanceBlockBlank(std::uint64_t limit);
  void AdvanceBlockDelimiter(std::uint64_t before);
  std::uint64_t BlockBegin();
  void StartSeekName(std::uint64_t search_from, std::uint64_t delimiter_end);
  void StartBlock(std::uint64_t delimiter_end);
  void DeclineBlock();
  Watch WatchForBlock(const std::optional<std::uint64_t>& name_key);
  void BeginPart();
  // Reports the header; the data starts after the blank line at `blank_at`.
  void ReportHeader(HeaderRoad road, std::uint64_t blank_at);
  void StartBlockPart();
  void StartData(std::uint64_t data_start);
  void EmitData(std::uint64_t to);
  void Fail(ScanStage stage);
  // Keeps what the state still needs of the chunk before it goes.
  void Keep();

  ScanSink& sink_;
  Options options_;
  State state_ = State::kFirstLine;

  ByteSpan chunk_;
  std::uint64_t chunk_begin_ = 0;
  std::vector<unsigned char> held_;
  std::uint64_t held_begin_ = 0;
  bool at_end_ = false;
  // Small chunks gathered until there are enough to scan (see Feed).
  std::vector<unsigned char> gathered_;

  // The delimiter: the body's first line without its CR LF.
  std::string delimiter_store_;
  std::string_view delimiter_;
  // Every search for the delimiter, which keeps what a long one's searches learn.
  KeySearch delimiter_key_;
  // The delimiter's first and last byte, 16 of each, for NearDelimiter's compares.
  std::array<unsigned char, 16> near_first_{};
  std::array<unsigned char, 16> near_last_{};
  std::uint64_t delimiter_length_ = 0;
  bool delimiter_too_long_ = false;

  Search line_end_, name_key_in_line_;
  // Where the boundary line starts: after the CR LF pairs that may come first.
  std::uint64_t first_line_from_ = 0;
  bool preamble_done_ = false;
  bool name_key_in_line_found_ = false;

  // The part under way, as stream offsets.
  Search search_, blank_, delimiter_search_;
  std::uint64_t name_key_ = 0;     // the name key
  std::uint64_t name_end_ = 0;     // right after the quote that closes the name
  std::uint64_t client_from_ = 0;  // the file name key
  std::uint64_t client_end_ = 0;   // the quote that closes the client file name
  bool file_ = false;
  std::uint64_t header_from_ = 0;  // where the blank line is searched from
  std::uint64_t judged_from_ = 0;  // where it is searched from when the reader declines the block
  bool judge_extended_ = false;    // the reader judges a text part only if ExtendedOnly
  std::optional<std::uint64_t> blank_at_;
  std::optional<std::uint64_t> delimiter_at_;
  std::uint64_t data_start_ = 0;
  std::optional<std::uint64_t> data_closing_;  // the data's delimiter, when HeaderEnd found it
  std::uint64_t emitted_ = 0;
  std::uint64_t closing_ = 0;
  Block block_;
  Disposition disposition_;
};

}  // namespace pallun
