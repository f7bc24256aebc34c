// The multipart scanner: the component's byte rules as a push parser.
//
// The byte rules find a part by forward searches, each from where the last
// one stopped, and never by the structure of the lines:
//   the boundary line runs to the body's first CR LF, after the CR LF pairs
//     the body may start with; the delimiter is that line without its CR LF;
//   a part starts at the next name key `; name="`, searched from the
//     boundary line's LF, later from two bytes before the end of the
//     delimiter that closed the previous part; the name ends at the next quote;
//   the part is a file part when `; filename=` lies within the 15 bytes after
//     the name's closing quote; its client file name runs from the next
//     `filename="` to the next quote (a block that names a file before the
//     name goes to the disposition reader, below);
//   its headers end at the next blank line (CR LF CR LF), which must come
//     before any delimiter; its data starts after the blank line and ends two
//     bytes (the CR LF) before the next delimiter, or is empty when the
//     delimiter starts right after the blank line;
//   a delimiter followed by `--` is the closing delimiter: the scan ends.
//
// Two roads read a part's header block (from after the delimiter line
// through its blank line):
//   the byte rules, wherever they can read it; every body they read keeps
//     exactly the parts it always had;
//   the disposition reader (parse/disposition.h), where they cannot: the
//     block holds no name key, or it marks a file part whose `filename="`
//     lies past the block, or a part the byte rules find to be text whose
//     block holds `filename` before the name key, or holds `filename*` and
//     nowhere `filename=`, and which the reader finds to be a file part, or
//     a file part whose client file name ends at a quote after an odd run of
//     backslashes (an escaped quote) and which the reader finds to be a file
//     part. There the byte rules would take a later part's name or file name
//     as this one's, cut a file name short, take a file for a text field, or
//     fail, so a client that writes unquoted or differently cased
//     parameters would lose its whole form.
//     The reader reads the block only when it is at most kMaxBlock bytes and
//     holds no delimiter (one that does is two blocks: the one after the
//     delimiter is judged on its own). When the reader finds no name either,
//     the byte rules go on as before: the next name key, wherever it lies, is
//     a part; a delimiter that comes before it starts the next block.
#include "parse/scanner.h"

#include <algorithm>
#include <cstring>

#include "parse/bytesearch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pallun {

namespace {

using namespace byte_rules;

// For the short keys compared in place (CR LF, "--", the blank line).
bool Equal(ByteSpan bytes, std::string_view key) {
  if (bytes.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (bytes[i] != static_cast<unsigned char>(key[i])) return false;
  }
  return true;
}

// Calls visit(i) for each i in [0, n) that may start the blank line, the
// name key or `filename`, in order, until it returns true: with SSE2, 16
// places at once, each kept only when its first byte and one more byte of a
// key match (CR and the CR two on, ';' and the quote seven on, 'f' and the
// 'e' seven on), so the places visited are nearly all real keys; elsewhere
// every CR, ';' and 'f'. Every place where a key starts is visited: `visit`
// tells a key from a place that only looks like one. Each place is visited
// once at most and a visit compares at most a key's length, so a pass is
// linear in the bytes it passes, whatever they hold.
template <class Visit>
void ForEachMark(const unsigned char* p, std::size_t n, Visit visit) {
  std::size_t i = 0;
#if defined(__SSE2__)
  static_assert(kBlankLine[2] == '\r' && kNameKey[7] == '"' && kFileFirstKey[7] == 'e');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i f = _mm_set1_epi8('f');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i e = _mm_set1_epi8('e');
  // The second byte of each pair lies up to seven places on: those loads stay inside the bytes.
  for (; i + 16 + 7 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    const __m128i v7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 7));
    const __m128i blank = _mm_and_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v2, cr));
    const __m128i name = _mm_and_si128(_mm_cmpeq_epi8(v, semicolon), _mm_cmpeq_epi8(v7, quote));
    const __m128i file = _mm_and_si128(_mm_cmpeq_epi8(v, f), _mm_cmpeq_epi8(v7, e));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(blank, name), file)));
    while (mask != 0) {
      if (visit(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if ((c == '\r' || c == ';' || c == 'f') && visit(i)) return;
  }
}

bool KeyAt(const unsigned char* p, std::size_t n, std::size_t i, std::string_view key) {
  return i + key.size() <= n && std::memcmp(p + i, key.data(), key.size()) == 0;
}

}  // namespace

Scanner::Scanner(ScanSink& sink, Options options) : sink_(sink), options_(options) {}

void Scanner::Feed(ByteSpan chunk) {
  if (state_ == State::kDone || chunk.empty()) return;
  // A chunk costs up to a delimiter's length of work at its edge, and a long
  // delimiter's search its own set-up at every chunk, so small chunks are
  // gathered first: the work stays in proportion to the bytes however the
  // body arrives. A long delimiter gathers eight times its length, up to
  // 1 MiB (never less than twice its length), so what is held stays bounded.
  constexpr std::size_t kMostGathered = 1 << 20;
  const std::size_t delimiter = delimiter_.size();
  const std::size_t least =
      options_.gather == 0 ? 0 : std::max({options_.gather, 2 * delimiter, std::min(8 * delimiter, kMostGathered)});
  if (chunk.size() < least) {
    gathered_.insert(gathered_.end(), chunk.begin(), chunk.end());
    if (gathered_.size() >= least) {
      Process(gathered_, false);
      gathered_.clear();
    }
    return;
  }
  if (!gathered_.empty()) {
    Process(gathered_, false);
    gathered_.clear();
  }
  Process(chunk, false);
}

void Scanner::Finish() {
  if (state_ == State::kDone) return;
  Process(gathered_, true);
  gathered_.clear();
}

void Scanner::FeedLast(ByteSpan chunk) {
  if (state_ == State::kDone) return;
  if (!gathered_.empty()) {
    Process(gathered_, false);
    gathered_.clear();
  }
  Process(chunk, true);
}

void Scanner::Process(ByteSpan chunk, bool last) {
  chunk_begin_ += chunk_.size();
  chunk_ = chunk;
  at_end_ = last;
  Step();
  if (state_ != State::kDone && !last) Keep();
  if (state_ == State::kDone) {
    held_.clear();
    held_begin_ = End();
  }
}

// One call runs the states one after another (not one call a state, which
// costs more than the work of a small part's states).
void Scanner::Step() {
  for (;;) {
    switch (state_) {
      case State::kFirstLine:
        if (!FirstLine()) return;
        continue;
      case State::kSeekName:
        if (!SeekName()) return;
        continue;
      case State::kNameQuote:
        if (auto quote = AdvanceQuote(search_)) {
          name_end_ = *quote + 1;
          state_ = State::kFileTest;
          continue;
        }
        if (!at_end_) return;
        Fail(ScanStage::kName);
        continue;
      case State::kFileTest: {
        if (!BytesUpTo(name_end_ + kFileTestSpan)) return;
        const ByteSpan window = Contiguous(name_end_, std::min(name_end_ + kFileTestSpan, End()));
        file_ = false;
        // At most five places: each tested where it stands.
        std::size_t places = window.size() < kFileTestKey.size() ? 0 : window.size() - kFileTestKey.size() + 1;
        static_assert(kFileTestSpan - kFileTestKey.size() + 1 <= 8 && kFileTestKey.size() >= 8);
        if (places > 0) {
          // The places lie in the window's first eight bytes: none is tested
          // when none of those is the key's first byte (a word holds a zero
          // byte, here a match, exactly when this test is not zero).
          std::uint64_t word = 0;
          std::memcpy(&word, window.data(), sizeof word);
          const std::uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(kFileTestKey[0]));
          if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) places = 0;
        }
        for (std::size_t i = 0; i < places; ++i) {
          if (window[i] == static_cast<unsigned char>(kFileTestKey[0]) &&
              std::memcmp(window.data() + i, kFileTestKey.data(), kFileTestKey.size()) == 0) {
            file_ = true;
            break;
          }
        }
        if (file_) {
          search_.pos = name_end_;
          state_ = State::kFileNameKey;
          continue;
        }
        if (block_.open && block_.held) {
          bool file_first = block_.file_first;
          if (!block_.marked) {
            const std::uint64_t begin = std::min(BlockBegin(), name_key_);
            const ByteSpan before = Contiguous(begin, name_key_);
            file_first = SearchBytes(before.data(), before.size(), kFileFirstKey) != nullptr;
          }
          // A block that names a file before the name goes to the reader; so
          // does one whose file is named by kExtendedKey alone, which the pass
          // tells at once and a block in pieces once its blank line is found.
          if (file_first || !block_.marked || (block_.extended && !block_.plain_file)) {
            judge_extended_ = !file_first;
            ReaderJudges(name_end_);
            continue;
          }
        }
        StartHeaderEnd(name_end_);
        continue;
      }
      case State::kFileFirst:
        if (!FileFirst()) return;
        continue;
      case State::kFileNameKey:
        if (!FileNameKey()) return;
        continue;
      case State::kFileNameQuote:
        if (auto quote = AdvanceQuote(search_)) {
          client_end_ = *quote;
          if (block_.open && block_.held && EscapedQuote(*quote)) {
            judge_extended_ = false;
            ReaderJudges(*quote);
            continue;
          }
          StartHeaderEnd(*quote);
          continue;
        }
        if (!at_end_) return;
        Fail(ScanStage::kFileName);
        continue;
      case State::kHeaderEnd:
        if (!HeaderEnd()) return;
        continue;
      case State::kData:
        if (!Data()) return;
        continue;
      case State::kClosingMark:
        if (!ClosingMark()) return;
        continue;
      case State::kDone:
        return;
    }
  }
}

ByteSpan Scanner::JoinHeld(std::uint64_t from, std::uint64_t to) {
  if (to > HeldEnd()) {
    const unsigned char* first = chunk_.data() + (HeldEnd() - chunk_begin_);
    held_.insert(held_.end(), first, chunk_.data() + (to - chunk_begin_));
  }
  return ByteSpan(held_).subspan(from - held_begin_, to - from);
}

// A part's data is found by a delimiter search that starts after its
// headers; for small fields the delimiter lies a few dozen bytes on, where
// the general search's set-up costs more than the bytes. So the first places
// are tested here at once, with the first and last byte filter in place
// (16 places a compare), and a handful of near-misses hands over to the
// general search, which keeps the bounds on hostile data.
bool Scanner::NearDelimiter(const unsigned char* data, std::size_t size, const unsigned char*& hit) const {
  hit = nullptr;
#if defined(__SSE2__)
  const std::size_t k = delimiter_.size();
  if (k < 2 || k > 80 || size < kNearPlaces + k - 1) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(delimiter_.data());
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(near_first_.data()));
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(near_last_.data()));
  std::size_t misses = 0;
  for (std::size_t i = 0; i < kNearPlaces; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k - 1));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + at + 1, key + 1, k - 2) == 0) {
        hit = data + at;
        return true;
      }
      if (++misses > kNearMisses) return false;
    }
  }
  return true;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

std::optional<std::uint64_t> Scanner::Advance(Search& search, std::string_view key, std::uint64_t limit) {
  const std::uint64_t length = key.size();
  if (search.pos >= chunk_begin_) {
    // Within the chunk: one search.
    if (search.pos + length > limit) return std::nullopt;
    const unsigned char* from = chunk_.data() + (search.pos - chunk_begin_);
    std::uint64_t skipped = 0;
    if (IsDelimiter(key)) {
      const unsigned char* near = nullptr;
      if (NearDelimiter(from, limit - search.pos, near)) {
        if (near) return search.pos + static_cast<std::uint64_t>(near - from);
        skipped = kNearPlaces;
      }
    }
    if (const unsigned char* hit = Find(from + skipped, limit - search.pos - skipped, key)) {
      return search.pos + static_cast<std::uint64_t>(hit - from);
    }
    search.pos = limit - length + 1;
    return std::nullopt;
  }
  while (search.pos + length <= limit) {
    // Starts in the held bytes are tested on them joined with the chunk's
    // first bytes; then the chunk is searched where it lies.
    const std::uint64_t to = search.pos < chunk_begin_ ? std::min(chunk_begin_ + length - 1, limit) : limit;
    const ByteSpan span = Contiguous(search.pos, to);
    if (const unsigned char* hit = Find(span.data(), span.size(), key)) {
      return search.pos + static_cast<std::uint64_t>(hit - span.data());
    }
    search.pos = to - length + 1;
  }
  return std::nullopt;
}

bool Scanner::FirstLine() {
  while (!preamble_done_) {
    // The CR LF pairs before the boundary line are passed over.
    if (!BytesUpTo(first_line_from_ + kLineEnd.size())) return false;
    const ByteSpan two = Contiguous(first_line_from_, std::min(first_line_from_ + kLineEnd.size(), End()));
    if (!Equal(two, kLineEnd)) {
      preamble_done_ = true;
      break;
    }
    first_line_from_ += kLineEnd.size();
    line_end_.pos = name_key_in_line_.pos = first_line_from_;  // nothing before it is held
  }
  if (auto line_end = Advance(line_end_, kLineEnd)) {
    delimiter_length_ = *line_end - first_line_from_;
    // A delimiter longer than may be held between chunks fails the scan at
    // once, however the body comes, counted as one part: without it in hand
    // neither a part's data nor the blocks after a block no road reads can
    // be found, so no part is taken, fed whole or in chunks.
    if (delimiter_length_ > options_.longest_delimiter()) delimiter_too_long_ = true;
    if (delimiter_too_long_) {
      BeginPart();
      Fail(ScanStage::kTooLong);
      return true;
    }
    if (at_end_ && chunk_begin_ == 0) {
      // Fed whole: the delimiter is a view into the body.
      const ByteSpan line = chunk_.subspan(first_line_from_, delimiter_length_);
      delimiter_ = std::string_view(reinterpret_cast<const char*>(line.data()), line.size());
    } else {
      const ByteSpan line = Contiguous(first_line_from_, *line_end);
      delimiter_store_.assign(line.begin(), line.end());
      delimiter_ = delimiter_store_;
    }
    delimiter_key_.Reset(delimiter_);
    if (!delimiter_.empty()) {
      near_first_.fill(static_cast<unsigned char>(delimiter_.front()));
      near_last_.fill(static_cast<unsigned char>(delimiter_.back()));
    }
    // The first part header is searched from the boundary line's LF.
    StartSeekName(*line_end + 1, *line_end);
    return true;
  }
  if (!name_key_in_line_found_ && Advance(name_key_in_line_, kNameKey)) name_key_in_line_found_ = true;
  if (!at_end_) return false;
  // A body without CR LF: the part header search starts at its first byte,
  // and the first part found fails for want of a delimiter.
  if (name_key_in_line_found_) {
    BeginPart();
    Fail(ScanStage::kNoDelimiter);
  } else {
    state_ = State::kDone;
  }
  return true;
}

void Scanner::StartSeekName(std::uint64_t search_from, std::uint64_t delimiter_end) {
  state_ = State::kSeekName;
  search_.pos = search_from;
  StartBlock(delimiter_end);
}

void Scanner::StartBlock(std::uint64_t delimiter_end) {
  block_ = Block{};
  // With an empty delimiter every part fails at its data, whichever road
  // reads it; the byte rules alone keep those bodies as they were.
  block_.open = options_.disposition_road && delimiter_length_ > 0;
  block_.delimiter_end = delimiter_end;
  block_.blank.pos = delimiter_end;
  block_.delimiter.pos = delimiter_end;
  if (delimiter_end >= chunk_begin_ && delimiter_end + kLineEnd.size() <= End()) {
    // Both bytes after the delimiter in the chunk, as for nearly every part:
    // BlockBegin known at once, tested where they lie.
    const unsigned char* two = chunk_.data() + (delimiter_end - chunk_begin_);
    block_.begin = two[0] == kLineEnd[0] && two[1] == kLineEnd[1] ? delimiter_end + kLineEnd.size() : delimiter_end;
  }
}

void Scanner::DeclineBlock() {
  block_.open = false;
  block_.watching = options_.disposition_road && delimiter_length_ > 0 && !delimiter_too_long_;
}

Scanner::Watch Scanner::WatchForBlock(const std::optional<std::uint64_t>& name_key) {
  // After a block no road read, the byte rules still take the next name
  // key, wherever it lies; but a delimiter that starts before it begins a
  // block of its own, judged like any other. The name key search is never
  // moved, so the parts the byte rules find stay where they were.
  AdvanceBlockDelimiter(name_key ? *name_key : End());
  if (block_.delimiter_at && (!name_key || *block_.delimiter_at < *name_key)) {
    const std::uint64_t after = *block_.delimiter_at + delimiter_length_;
    if (!BytesUpTo(after + kClosingMark.size())) return Watch::kNeedMore;
    if (Equal(Contiguous(after, std::min(after + kClosingMark.size(), End())), kClosingMark)) {
      block_.watching = false;  // the closing delimiter: what follows is the epilogue
    } else {
      StartBlock(after);
    }
    return Watch::kAgain;
  }
  if (name_key) return BytesUpTo(*name_key + delimiter_length_ - 1) ? Watch::kNameKey : Watch::kNeedMore;
  if (!at_end_) return Watch::kNeedMore;
  block_.watching = false;
  return Watch::kAgain;
}

void Scanner::AdvanceBlockDelimiter(std::uint64_t before) {
  // Delimiters that start before `before` (the end of the bytes when it lies past them).
  if (delimiter_too_long_ || block_.delimiter_at) return;
  const std::uint64_t limit = before >= End() ? End() : std::min(before + delimiter_length_ - 1, End());
  block_.delimiter_at = Advance(block_.delimiter, delimiter_, limit);
}

bool Scanner::AdvanceBlockBlank(std::uint64_t limit) {
  if (!block_.blank_at) block_.blank_at = Advance(block_.blank, kBlankLine, limit);
  return block_.blank_at.has_value();
}

// The blank line that ends the block, the first name key before it and
// whether `filename` comes first, found together in one pass over the chunk:
// what the searches of SeekName and the file test would find one by one.
void Scanner::PassBlock() {
  block_.passed = true;
  const std::uint64_t from = std::min(search_.pos, block_.delimiter_end);
  const std::uint64_t file_from = BlockBegin();
  const ByteSpan bytes = chunk_.subspan(from - chunk_begin_);
  const unsigned char* p = bytes.data();
  const std::size_t n = bytes.size();
  const std::size_t blank_from = block_.delimiter_end - from;
  const std::size_t name_from = search_.pos - from;
  const std::size_t file_first_from = file_from - from;
  std::optional<std::size_t> blank, name_key;
  bool file_first = false, extended = false, plain_file = false;
  // No key holds CR or LF, so a key that starts before the blank line ends before it.
  ForEachMark(p, n, [&](std::size_t i) {
    switch (p[i]) {
      case '\r':
        if (i >= blank_from && KeyAt(p, n, i, kBlankLine)) {
          blank = i;
          return true;
        }
        return false;
      case ';':
        if (!name_key && i >= name_from && KeyAt(p, n, i, kNameKey)) name_key = i;
        return false;
      default:
        // `filename` ends before the blank line, and so does the byte after
        // it when that is `*` or `=`.
        if (i >= file_first_from && KeyAt(p, n, i, kFileFirstKey)) {
          if (!name_key) file_first = true;
          const unsigned char next = i + kFileFirstKey.size() < n ? p[i + kFileFirstKey.size()] : 0;
          extended = extended || next == kExtendedKey.back();
          plain_file = plain_file || next == kPlainFileKey.back();
        }
        return false;
    }
  });
  if (!blank) return;  // the searches go on one by one
  block_.marked = true;
  block_.blank_at = from + *blank;
  if (name_key) block_.name_key = from + *name_key;
  block_.file_first = file_first;
  block_.extended = extended;
  block_.plain_file = plain_file;
}

bool Scanner::SeekName() {
  if (block_.open && block_.held && !block_.passed && !block_.blank_at && !block_.watching &&
      search_.pos >= chunk_begin_ && block_.delimiter_end >= chunk_begin_ && block_.blank.pos == block_.delimiter_end) {
    PassBlock();
  }
  // While the block is open the name key is sought only inside it (a key
  // that starts before the blank line ends before it: it holds no CR or LF),
  // so a form of blocks without one costs one pass, not a search to the end
  // of the body for every part.
  const bool in_block = block_.open && AdvanceBlockBlank(End());
  // The first delimiter after the block's start decides whether the block
  // holds one, and where the next block starts when no road reads this one.
  // It is sought when the block is judged; only a block whose bytes are let
  // go (too long to read) has it sought as the bytes go by.
  if (block_.open && !block_.held) AdvanceBlockDelimiter(in_block ? *block_.blank_at : End());
  const std::optional<std::uint64_t> name_key =
      in_block && block_.marked ? block_.name_key : Advance(search_, kNameKey, in_block ? *block_.blank_at : End());
  if (in_block) {
    if (!name_key) {
      // The block holds no name key: the byte rules cannot read it.
      if (!BytesUpTo(*block_.blank_at + delimiter_length_ - 1)) return false;
      if (ReadBlock(*block_.blank_at)) {
        BeginPart();
        StartBlockPart();
        return true;
      }
      DeclineBlock();  // not a part: the name key search goes on
      return true;
    }
  }
  if (block_.watching) {
    switch (WatchForBlock(name_key)) {
      case Watch::kNeedMore:
        return false;
      case Watch::kAgain:
        return true;
      case Watch::kNameKey:
        break;
    }
  }
  if (name_key) {
    BeginPart();
    name_key_ = *name_key;
    search_.pos = *name_key + kNameKey.size();
    state_ = State::kNameQuote;
    return true;
  }
  if (!at_end_) return false;
  state_ = State::kDone;
  return true;
}

// A part whose header block the disposition reader read: its header is the
// reader's, and its data starts after the block's blank line.
void Scanner::StartBlockPart() {
  if (delimiter_too_long_) {
    Fail(ScanStage::kTooLong);
    return;
  }
  file_ = disposition_.file;
  ReportHeader(HeaderRoad::kDisposition, *block_.blank_at);
  StartData(*block_.blank_at + kBlankLine.size());
}

bool Scanner::FileNameKey() {
  // As for the name key: sought inside the open block first.
  const bool in_block = block_.open && AdvanceBlockBlank(End());
  const std::optional<std::uint64_t> file_name_key =
      Advance(search_, kFileNameKey, in_block ? *block_.blank_at : End());
  if (in_block) {
    if (!file_name_key) {
      // A file part whose file name key lies past its block: the byte rules
      // would take a later part's file name, or fail.
      if (!BytesUpTo(*block_.blank_at + delimiter_length_ - 1)) return false;
      if (ReadBlock(*block_.blank_at)) {
        StartBlockPart();
        return true;
      }
      block_.open = false;
      return true;
    }
  }
  if (file_name_key) {
    client_from_ = *file_name_key;
    search_.pos = *file_name_key + kFileNameKey.size();
    state_ = State::kFileNameQuote;
    return true;
  }
  if (!at_end_) return false;
  Fail(ScanStage::kFileName);
  return true;
}

std::uint64_t Scanner::BlockBegin() {
  if (block_.begin) return *block_.begin;
  const std::uint64_t at = block_.delimiter_end;
  const std::uint64_t to = std::min(at + kLineEnd.size(), End());
  const std::uint64_t begin = Equal(Contiguous(at, to), kLineEnd) ? to : at;
  // Known for good once both bytes after the delimiter are at hand.
  if (at + kLineEnd.size() <= End() || at_end_) block_.begin = begin;
  return begin;
}

bool Scanner::ReadBlock(std::uint64_t blank_at) {
  if (blank_at - block_.delimiter_end > kMaxBlock) return false;
  // A delimiter that starts inside it (not known when it is too long to
  // hold: such a part fails at its data) makes it more than one part's block.
  AdvanceBlockDelimiter(blank_at);
  if (block_.delimiter_at && *block_.delimiter_at < blank_at) return false;
  const std::uint64_t begin = BlockBegin();
  std::optional<Disposition> read = ReadDisposition(Contiguous(begin, blank_at + kLineEnd.size()));
  if (!read) return false;
  disposition_ = std::move(*read);
  return true;
}

bool Scanner::EscapedQuote(std::uint64_t quote) {
  const std::uint64_t opened = client_from_ + kFileNameKey.size();
  if (quote <= opened) return false;
  const ByteSpan run = Contiguous(opened, quote);
  std::size_t escapes = 0;
  while (escapes < run.size() && run[run.size() - 1 - escapes] == static_cast<unsigned char>(kEscape)) ++escapes;
  return escapes % 2 == 1;
}

void Scanner::ReaderJudges(std::uint64_t from) {
  judged_from_ = from;
  state_ = State::kFileFirst;
}

bool Scanner::ExtendedOnly(std::uint64_t blank_at) {
  if (block_.marked) return block_.extended && !block_.plain_file;
  const std::uint64_t begin = std::min(BlockBegin(), blank_at);
  const ByteSpan block = Contiguous(begin, blank_at);
  return SearchBytes(block.data(), block.size(), kExtendedKey) != nullptr &&
         SearchBytes(block.data(), block.size(), kPlainFileKey) == nullptr;
}

// A part whose block the byte rules may misread: a text part whose block
// names a file before its name or by kExtendedKey alone, or a file part
// whose client file name holds an escaped quote. When the reader reads the
// block as a file part's, the part is that; otherwise the byte rules go on
// as they would.
bool Scanner::FileFirst() {
  if (block_.held && !AdvanceBlockBlank(End()) && !at_end_) return false;
  if (block_.held && block_.blank_at) {
    if (!BytesUpTo(*block_.blank_at + delimiter_length_ - 1)) return false;
    if ((!judge_extended_ || ExtendedOnly(*block_.blank_at)) && ReadBlock(*block_.blank_at) && disposition_.file) {
      StartBlockPart();
      return true;
    }
  }
  StartHeaderEnd(judged_from_);
  return true;
}

void Scanner::StartHeaderEnd(std::uint64_t from) {
  state_ = State::kHeaderEnd;
  header_from_ = from;
  blank_.pos = from;
  delimiter_search_.pos = from;
  blank_at_.reset();
  delimiter_at_.reset();
  // The block's blank line, when it lies at or after `from`, is the first one from there too.
  if (block_.open && block_.blank_at && *block_.blank_at >= from) blank_at_ = block_.blank_at;
}

bool Scanner::HeaderEnd() {
  if (delimiter_too_long_) {
    Fail(ScanStage::kTooLong);
    return true;
  }
  if (delimiter_length_ == 0) {
    // An empty delimiter is found at once where the search starts: before
    // the blank line, or inside it, when the blank line starts right there.
    if (!BytesUpTo(header_from_ + kBlankLine.size())) return false;
    const ByteSpan at = Contiguous(header_from_, std::min(header_from_ + kBlankLine.size(), End()));
    Fail(Equal(at, kBlankLine) ? ScanStage::kData : ScanStage::kHeaderEnd);
    return true;
  }
  if (!blank_at_) blank_at_ = Advance(blank_, kBlankLine);
  if (blank_at_) {
    // No delimiter may start before the blank line. The search runs on past
    // it, and what it finds there is in most parts the one that ends the data.
    if (!delimiter_at_) delimiter_at_ = AdvanceDelimiter(delimiter_search_);
    if (delimiter_at_ && *delimiter_at_ < *blank_at_) {
      Fail(ScanStage::kHeaderEnd);
      return true;
    }
    if (!delimiter_at_ && !BytesUpTo(*blank_at_ + delimiter_length_ - 1)) return false;
    const std::uint64_t searched = delimiter_search_.pos;
    const std::uint64_t data_start = *blank_at_ + kBlankLine.size();
    ReportHeader(HeaderRoad::kByteRules, *blank_at_);
    StartData(data_start);
    // The data's delimiter is the first at or after its start (one inside
    // the blank line is passed over): the search goes on from where it is.
    if (delimiter_at_) {
      if (*delimiter_at_ >= data_start) {
        delimiter_search_.pos = *delimiter_at_;
        data_closing_ = delimiter_at_;
      }
    } else {
      delimiter_search_.pos = std::max(searched, data_start);
    }
    return true;
  }
  // No blank line yet: a delimiter before the place where one could still start fails the part.
  if (!delimiter_at_) delimiter_at_ = AdvanceDelimiter(delimiter_search_);
  if (delimiter_at_ && *delimiter_at_ + kBlankLine.size() <= End()) {
    Fail(ScanStage::kHeaderEnd);
    return true;
  }
  if (!at_end_) return false;
  Fail(ScanStage::kHeaderEnd);
  return true;
}

void Scanner::BeginPart() {
  file_ = false;
  name_key_ = name_end_ = client_from_ = client_end_ = 0;
  sink_.PartBegin();
}

void Scanner::ReportHeader(HeaderRoad road, std::uint64_t blank_at) {
  ScannedHeader header;
  header.road = road;
  header.file = file_;
  header.data_at = blank_at + kBlankLine.size();
  const std::uint64_t block_end = blank_at + kLineEnd.size();
  const bool with_block = block_.open && blank_at - block_.delimiter_end <= kMaxBlock &&
                          (options_.report_blocks || road == HeaderRoad::kDisposition);
  std::uint64_t block_begin = 0;
  std::uint64_t low = block_end;
  std::uint64_t high = block_end;
  if (with_block) {
    block_begin = std::min(BlockBegin(), block_end);
    low = block_begin;
  }
  if (road == HeaderRoad::kByteRules) {
    low = std::min(low, name_key_);
    high = with_block ? std::max(block_end, name_end_) : name_end_;
    if (file_) high = std::max(high, client_end_);
  }
  const ByteSpan all = Contiguous(low, high);
  if (road == HeaderRoad::kByteRules) {
    header.name_run = all.subspan(name_key_ - low, name_end_ - name_key_);
    header.name_at = name_key_;
    if (file_) {
      header.client_run = all.subspan(client_from_ - low, client_end_ - client_from_);
      header.client_at = client_from_;
    }
  } else {
    header.disposition = &disposition_;
  }
  if (with_block) {
    header.block_begin = block_begin;
    header.block_end = block_end;
    header.block = all.subspan(block_begin - low, block_end - block_begin);
  }
  sink_.PartHeader(header);
}

void Scanner::StartData(std::uint64_t data_start) {
  state_ = State::kData;
  block_.open = false;
  data_start_ = data_start;
  emitted_ = data_start;
  delimiter_search_.pos = data_start;
  data_closing_.reset();
}

void Scanner::EmitData(std::uint64_t to) {
  while (emitted_ < to) {
    if (emitted_ < chunk_begin_) {
      const std::uint64_t end = std::min(to, chunk_begin_);
      sink_.PartData(ByteSpan(held_).subspan(emitted_ - held_begin_, end - emitted_));
      emitted_ = end;
    } else {
      sink_.PartData(chunk_.subspan(emitted_ - chunk_begin_, to - emitted_));
      emitted_ = to;
    }
  }
}

bool Scanner::Data() {
  std::optional<std::uint64_t> closing = data_closing_ ? data_closing_ : AdvanceDelimiter(delimiter_search_);
  data_closing_.reset();
  if (closing) {
    if (*closing == data_start_) {
      // The part ends after its headers: its data is empty.
    } else if (*closing < data_start_ + kDataTrailer) {
      Fail(ScanStage::kData);
      return true;
    } else {
      EmitData(*closing - kDataTrailer);
    }
    sink_.PartEnd();
    closing_ = *closing;
    state_ = State::kClosingMark;
    return true;
  }
  if (at_end_) {
    Fail(ScanStage::kData);
    return true;
  }
  // What no delimiter still to come can claim is data.
  if (delimiter_search_.pos >= data_start_ + kDataTrailer) EmitData(delimiter_search_.pos - kDataTrailer);
  return false;
}

bool Scanner::ClosingMark() {
  const std::uint64_t after = closing_ + delimiter_length_;
  if (!BytesUpTo(after + kClosingMark.size())) return false;
  if (Equal(Contiguous(after, std::min(after + kClosingMark.size(), End())), kClosingMark)) {
    state_ = State::kDone;
    return true;
  }
  StartSeekName(after - kNextPartBack, after);
  return true;
}

void Scanner::Fail(ScanStage stage) {
  state_ = State::kDone;
  sink_.PartFailed(stage);
}

void Scanner::Keep() {
  std::uint64_t from = End();
  auto keep = [&](std::uint64_t pos) { from = std::min(from, pos); };
  bool header = false;
  switch (state_) {
    case State::kFirstLine:
      // The line's CR LF starts at End() - 1 at the earliest.
      if (End() - first_line_from_ > options_.longest_delimiter() + 1) delimiter_too_long_ = true;
      if (!delimiter_too_long_) keep(first_line_from_);
      keep(line_end_.pos);
      if (!name_key_in_line_found_) keep(name_key_in_line_.pos);
      break;
    case State::kSeekName:
      keep(search_.pos);
      break;
    case State::kNameQuote:
    case State::kFileTest:
    case State::kFileFirst:
    case State::kFileNameKey:
    case State::kFileNameQuote:
    case State::kHeaderEnd:
      keep(name_key_);
      header = true;
      break;
    case State::kData:
      keep(emitted_);
      // Nothing emitted yet: the data may still be empty, and the next part
      // is then sought from up to two bytes before the data's start.
      if (emitted_ == data_start_) keep(data_start_ - kNextPartBack);
      break;
    case State::kClosingMark:
      keep(closing_ + delimiter_length_ - kNextPartBack);
      break;
    case State::kDone:
      break;
  }
  if (block_.open && block_.held && !block_.blank_at && End() - block_.delimiter_end > kMaxBlock + kBlankLine.size()) {
    // A block whose blank line does not start within kMaxBlock bytes is too
    // long to be read: its bytes are let go, its searches go on.
    AdvanceBlockBlank(block_.delimiter_end + kMaxBlock + kBlankLine.size());
    if (!block_.blank_at) {
      block_.held = false;
      if (state_ == State::kSeekName) AdvanceBlockDelimiter(End());  // before its bytes go
    }
  }
  // The block's searches need their own tails only: its blank line while
  // it is open, its delimiter while a part is still sought.
  if (block_.open && !block_.blank_at) keep(block_.blank.pos);
  if (state_ == State::kSeekName && (block_.open || block_.watching)) {
    keep(block_.delimiter_at ? *block_.delimiter_at + delimiter_length_ : block_.delimiter.pos);
  }
  if (block_.open && block_.held) keep(block_.delimiter_end);
  if (header && End() - name_key_ > options_.max_held) {
    Fail(ScanStage::kTooLong);
    from = End();
  }
  if (from >= End()) {
    held_.clear();
  } else if (from >= chunk_begin_) {
    held_.assign(chunk_.begin() + static_cast<std::ptrdiff_t>(from - chunk_begin_), chunk_.end());
  } else {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(from - held_begin_));
    held_begin_ = from;
    const std::uint64_t held_end = HeldEnd();
    held_.insert(held_.end(), chunk_.begin() + static_cast<std::ptrdiff_t>(held_end - chunk_begin_), chunk_.end());
  }
  held_begin_ = std::min(from, End());
}

}  // namespace pallun
