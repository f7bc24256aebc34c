// The texts of a part's row, shared by both roads of GetInfo: the field
// name and the client's base file name as the byte rules or the disposition
// reader give them, and the count of each field name's parts.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

// Appends the text of a name or client file name to `out`: the run decoded,
// every `key` removed from it, then every double quote. Plain ASCII is handled
// on the bytes, which are then the characters, and appended at its final size.
inline void AppendHeaderText(const upload& up, const AnsiCodePage& page, Text& out, std::span<const unsigned char> run,
                             std::string_view key) {
  if (!page.AsciiIsIdentity() || !IsAscii(run)) {
    const std::size_t from = out.size();
    up.AppendBytesAsText(out, run);
    text::RemoveAll(out, text::FromAscii(key), from);
    text::RemoveAll(out, u"\"", from);
    return;
  }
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
// (checked once); other names go through the platform's mapping.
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
    FoldInto(folded_, name);
    const auto hash = static_cast<std::uint32_t>(KeyedHashBytes(folded_.data(), folded_.size() * sizeof(char16_t)));
    const std::int32_t before = index_.Exchange(hash, static_cast<std::int32_t>(row), [&](std::int32_t other) {
      return SameFolded(table_.NameOf(static_cast<std::size_t>(other)), folded_);
    });
    return before == RowIndex::kNone ? 1 : table_.OccurrenceOf(static_cast<std::size_t>(before)) + 1;
  }

 private:
  static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  bool Foldable(TextView text) const {
    char16_t high = 0;
    for (char16_t c : text) high |= c;
    return fold_ascii_ && high < 0x80;
  }
  void FoldInto(Text& out, TextView name) const {
    if (!Foldable(name)) {
      out = platform_.Lowercase(name);
      return;
    }
    out.assign(name);
    for (char16_t& c : out) c = Fold(c);
  }
  // Whether an earlier row's name folds to `folded`.
  bool SameFolded(TextView stored, const Text& folded) {
    if (!Foldable(stored)) return platform_.Lowercase(stored) == folded;
    if (stored.size() != folded.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (Fold(stored[i]) != folded[i]) return false;
    }
    return true;
  }

  const Platform& platform_;
  const FieldTable& table_;
  bool fold_ascii_ = false;
  RowIndex index_;
  Text folded_;  // the folded name of the row being counted, reused from row to row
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
