// The texts of a part's row, shared by both roads of GetInfo: the field
// name and the client's base file name as the byte rules or the disposition
// reader give them, and the count of each field name's parts.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "component/upload.h"
#include "parse/bytesearch.h"
#include "parse/disposition.h"
#include "parse/scanner.h"
#include "platform/keyed_hash.h"
#include "results/field_table.h"
#include "results/row_index.h"

namespace pallun::part_text {

inline std::span<const unsigned char> AsBytes(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// Appends `bytes` to `out` one code unit a byte, each byte its own character,
// when no byte is 0x80 or more and, with `kStops`, none is `stop1` or
// `stop2` (neither 0): true. Otherwise `out` is left as it was: false. What it appends is
// what the code page's decoding gives for such bytes when the code page maps
// ASCII to itself (the caller checks AnsiCodePage::AsciiIsIdentity). One pass
// that checks and widens at once, 16 bytes a step where SSE2 is at hand.
template <bool kStops = false>
inline bool AppendAscii(Text& out, std::span<const unsigned char> bytes, unsigned char stop1 = 0,
                        unsigned char stop2 = 0) {
  const std::size_t n = bytes.size();
  const unsigned char* src = bytes.data();
  // A short run is widened on the stack and appended in one copy: making
  // room in `out` first would fill it with zeros to be written over.
  constexpr std::size_t kShort = 32;
  char16_t local[kShort];
  const bool short_run = n <= kShort;
  const std::size_t from = out.size();
  if (!short_run) out.resize(from + n);
  char16_t* dst = short_run ? local : out.data() + from;
  bool plain = true;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i s1 = _mm_set1_epi8(static_cast<char>(stop1));
  const __m128i s2 = _mm_set1_epi8(static_cast<char>(stop2));
  // Checks and widens the 8 or 16 bytes in `v` into `at`.
  auto bad = [&](__m128i v) {
    int mask = _mm_movemask_epi8(v);
    if constexpr (kStops) mask |= _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, s1), _mm_cmpeq_epi8(v, s2)));
    return mask;
  };
  if (n >= 16) {
    // Steps of 16, the last one ending at the end (it may overlap the one before).
    for (std::size_t i = 0;; i += 16) {
      if (i + 16 > n) i = n - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      if (bad(v) != 0) {
        plain = false;
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(v, zero));
      if (i + 16 == n) break;
    }
  } else if (n >= 8) {
    // The first 8 bytes and the last 8, which may overlap them.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + n - 8));
    // Only the low 8 bytes of each are loaded: the high 8 are zero and pass.
    plain = (bad(a) | bad(b)) == 0;
    if (plain) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(a, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 8), _mm_unpacklo_epi8(b, zero));
    }
  } else if (n >= 4) {
    // The first 4 bytes and the last 4, as above.
    std::int32_t first = 0, last = 0;
    std::memcpy(&first, src, 4);
    std::memcpy(&last, src + n - 4, 4);
    const __m128i a = _mm_cvtsi32_si128(first);
    const __m128i b = _mm_cvtsi32_si128(last);
    plain = (bad(a) | bad(b)) == 0;
    if (plain) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(a, zero));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n - 4), _mm_unpacklo_epi8(b, zero));
    }
  } else
#endif
  {
    unsigned high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = src[i];
      high |= b;
      if constexpr (kStops) high |= (b == stop1 || b == stop2) ? 0x80u : 0u;
      dst[i] = b;
    }
    plain = (high & 0x80u) == 0;
  }
  if (short_run) {
    if (plain) out.append(local, n);
  } else if (!plain) {
    out.resize(from);
  }
  return plain;
}

// Whether `bytes` starts with `key`; a key of 4 to 8 bytes (both keys of the
// byte rules) is compared in two loads that may overlap.
inline bool StartsWith(std::span<const unsigned char> bytes, std::string_view key) {
  const std::size_t k = key.size();
  if (bytes.size() < k) return false;
  if (k < 4 || k > 8) return std::memcmp(bytes.data(), key.data(), k) == 0;
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  std::memcpy(&a, bytes.data(), 4);
  std::memcpy(&b, key.data(), 4);
  std::memcpy(&c, bytes.data() + k - 4, 4);
  std::memcpy(&d, key.data() + k - 4, 4);
  return ((a ^ b) | (c ^ d)) == 0;
}

// Appends the text of a name or client file name to `out` through the code
// page: the run decoded, every `key` removed from it, then every double quote.
inline void AppendHeaderTextDecoded(const upload& up, Text& out, std::span<const unsigned char> run,
                                    std::string_view key) {
  const std::size_t from = out.size();
  up.AppendBytesAsText(out, run);
  text::RemoveAll(out, text::FromAscii(key), from);
  text::RemoveAll(out, u"\"", from);
}

// Appends the text of a name or client file name to `out`, as
// AppendHeaderTextDecoded does. Plain ASCII is handled on the bytes, which
// are then the characters, and appended at its final size.
inline void AppendHeaderText(const upload& up, const AnsiCodePage& page, Text& out, std::span<const unsigned char> run,
                             std::string_view key) {
  if (!page.AsciiIsIdentity() || key.empty()) return AppendHeaderTextDecoded(up, out, run, key);
  // The run as the byte rules cut it: the key, a quote, the text, a quote.
  // When the text between holds no quote, no byte the key starts with and
  // nothing outside ASCII, it is the result, widened as it is.
  std::span<const unsigned char> inner = run;
  if (StartsWith(inner, key)) {
    inner = inner.subspan(key.size());
  }
  if (!inner.empty() && inner.front() == '"') inner = inner.subspan(1);
  if (!inner.empty() && inner.back() == '"') inner = inner.first(inner.size() - 1);
  if (AppendAscii<true>(out, inner, static_cast<unsigned char>(key.front()), '"')) return;
  if (!IsAscii(run)) return AppendHeaderTextDecoded(up, out, run, key);
  // One pass into room for the whole run, cut to what was kept: each key is
  // passed over where it starts (left to right, as a search from the end of
  // the last one finds it), each quote dropped.
  const std::string_view bytes(reinterpret_cast<const char*>(run.data()), run.size());
  std::size_t j = out.size();
  out.resize(j + bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == key.front() && bytes.compare(i, key.size(), key) == 0) {
      i += key.size();
      continue;
    }
    if (c != '"') out[j++] = static_cast<unsigned char>(c);
    ++i;
  }
  out.resize(j);
}

// Counts the parts of each field name with letter case ignored, as the
// platform's lowercase mapping ignores it: one keyed hash lookup a part, linear
// in the number of parts. The index holds the latest row of each folded name,
// whose count is that row's occurrence in the table. ASCII names are folded on
// the fly when the platform maps A-Z to a-z and leaves the rest of ASCII alone
// (checked once); other names go through the platform's mapping. A folded name
// all in ASCII (whichever way it was folded) is hashed as its bytes, one a
// character, any other as its UTF-16 code units: the same name always hashes
// the same way, and the short form halves the hash's work.
class NameCounter {
 public:
  NameCounter(const Platform& platform, const FieldTable& table) : platform_(platform), table_(table) {
    Text ascii(128, u'\0');
    for (char16_t c = 0; c < 128; ++c) ascii[c] = c;
    const Text lowered = platform.Lowercase(ascii);
    fold_ascii_ = lowered.size() == 128;
    for (char16_t c = 0; c < 128 && fold_ascii_; ++c) fold_ascii_ = lowered[c] == Fold(c);
  }

  // Which part of its name (1 for the first) `name`, the name of the row
  // `row` about to be added, is; every earlier row is in the table.
  std::int32_t Count(TextView name, std::size_t row) {
    FoldName(name);
    const auto hash =
        static_cast<std::uint32_t>(ascii_ ? KeyedHashBytes(folded_bytes_.data(), folded_bytes_.size())
                                          : KeyedHashBytes(folded_.data(), folded_.size() * sizeof(char16_t)));
    const std::int32_t before = index_.Exchange(hash, static_cast<std::int32_t>(row), [&](std::int32_t other) {
      return SameFolded(table_.NameOf(static_cast<std::size_t>(other)));
    });
    return before == RowIndex::kNone ? 1 : table_.OccurrenceOf(static_cast<std::size_t>(before)) + 1;
  }

 private:
  static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  static bool AllAscii(TextView text) {
    char16_t high = 0;
    for (char16_t c : text) high |= c;
    return high < 0x80;
  }
  // Writes the `n` code units at `src` folded, one byte each, to `dst`: true
  // when every one is ASCII (else what `dst` holds is of no use). Eight
  // units a step where SSE2 is at hand, a short name in two steps that may
  // overlap.
  static bool FoldAscii(const char16_t* src, std::size_t n, char* dst) {
#if defined(__SSE2__)
    if (n >= 4) {
      const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
      const __m128i zero = _mm_setzero_si128();
      const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), gap = _mm_set1_epi8(32);
      // The units in `v` (4 or 8; the rest zero) as folded bytes, low first;
      // false when one is not ASCII.
      auto fold = [&](__m128i v, __m128i& bytes) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) return false;
        const __m128i b = _mm_packus_epi16(v, v);
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(b, before_a), _mm_cmplt_epi8(b, after_z));
        bytes = _mm_add_epi8(b, _mm_and_si128(upper, gap));
        return true;
      };
      __m128i bytes;
      if (n < 8) {
        // The first 4 units and the last 4.
        for (const std::size_t at : {std::size_t{0}, n - 4}) {
          if (!fold(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at)), bytes)) return false;
          const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
          std::memcpy(dst + at, &word, 4);
        }
        return true;
      }
      // Steps of 8, the last one ending at the end.
      for (std::size_t i = 0;; i += 8) {
        if (i + 8 > n) i = n - 8;
        if (!fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), bytes)) return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), bytes);
        if (i + 8 == n) return true;
      }
    }
#endif
    char16_t high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      high |= src[i];
      dst[i] = static_cast<char>(Fold(src[i]));
    }
    return high < 0x80;
  }
  // Folds `name` into folded_bytes_ (ascii_) or folded_.
  void FoldName(TextView name) {
    const std::size_t n = name.size();
    if (fold_ascii_) {
      // Folded and checked in one pass; the bytes are kept only if every
      // character is ASCII.
      folded_bytes_.resize(n);
      ascii_ = FoldAscii(name.data(), n, folded_bytes_.data());
      if (ascii_) return;
    }
    folded_ = platform_.Lowercase(name);
    ascii_ = AllAscii(folded_);
    if (ascii_) folded_bytes_.assign(folded_.begin(), folded_.end());
  }
  // The folded form of an earlier row's name, as FoldName makes it,
  // compared with the one FoldName made last.
  bool SameFolded(TextView stored) const {
    if (fold_ascii_ && AllAscii(stored)) {
      if (!ascii_ || stored.size() != folded_bytes_.size()) return false;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (Fold(stored[i]) != static_cast<unsigned char>(folded_bytes_[i])) return false;
      }
      return true;
    }
    const Text lowered = platform_.Lowercase(stored);
    if (!ascii_) return lowered == folded_;
    if (lowered.size() != folded_bytes_.size()) return false;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (lowered[i] != static_cast<unsigned char>(folded_bytes_[i])) return false;
    }
    return true;
  }

  const Platform& platform_;
  const FieldTable& table_;
  bool fold_ascii_ = false;
  RowIndex index_;
  // The folded name of the row being counted, reused from row to row: its
  // bytes when it is all ASCII (ascii_), else its code units.
  bool ascii_ = false;
  std::string folded_bytes_;
  Text folded_;
};

// Appends a part's field name: the disposition reader's name when it read the
// header block, else the byte rules' name run with its key and quotes removed.
inline void AppendName(const upload& up, const AnsiCodePage& page, Text& out, const Disposition* read,
                       std::span<const unsigned char> name_run) {
  if (read) {
    up.AppendBytesAsText(out, AsBytes(read->name));
  } else {
    AppendHeaderText(up, page, out, name_run, byte_rules::kNameKeyText);
  }
}

// Appends a file part's base file name: the client file name (from the
// reader, or the byte rules' run with its key and quotes removed), cut at NUL
// and after its last "\" or ":". Returns where its extension starts, counted
// from the start of what was appended: after the last ".", or 0 (the whole
// name) when it holds none.
inline std::uint32_t AppendBaseName(const upload& up, const AnsiCodePage& page, Text& out, const Disposition* read,
                                    std::span<const unsigned char> client_run) {
  const std::size_t from = out.size();
  if (!read) {
    AppendHeaderText(up, page, out, client_run, byte_rules::kFileNameKeyText);
  } else if (read->file_name_text) {
    out.append(*read->file_name_text);  // filename*, decoded from its own charset
  } else {
    up.AppendBytesAsText(out, AsBytes(read->file_name));
  }
  // The file system would cut a name at NUL: judge and store what it would store.
  if (std::size_t nul = out.find(u'\0', from); nul != Text::npos) out.resize(nul);
  // The base name: what follows the last "\" or ":". A name without
  // either (every current browser sends bare base names) is kept whole.
  const std::size_t sep = TextView(out).substr(from).find_last_of(u"\\:");
  if (sep != TextView::npos) out.erase(from, sep + 1);
  const std::size_t dot = TextView(out).substr(from).rfind(u'.');
  return dot == TextView::npos ? 0 : static_cast<std::uint32_t>(dot + 1);
}

}  // namespace pallun::part_text
