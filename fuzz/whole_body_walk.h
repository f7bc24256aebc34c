// The whole-body walk that GetInfo used before the scanner, kept as the
// reference the scanner is compared with (the differential fuzz target and
// the scanner's unit tests): the parts' positions found by searches over the
// body held whole, and the point where the walk fails. Positions are 0-based.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parse/bytesearch.h"
#include "parse/scanner.h"

namespace pallun::reference {

// The body held whole, searched by 1-based positions as the walk searched
// it: a search gives 0 when the key is absent.
class BodyView {
 public:
  explicit BodyView(std::span<const unsigned char> body) : body_(body) {}

  std::int64_t size() const { return static_cast<std::int64_t>(body_.size()); }

  // The lowest position at or after `from` where `key` begins; 0 when none or
  // when `from` lies past the end. An empty key is found at `from` itself.
  std::int64_t Find(std::string_view key, std::int64_t from) const {
    if (from < 1) from = 1;
    const std::int64_t n = size();
    if (from > n) return 0;
    const unsigned char* hit = SearchBytes(body_.data() + (from - 1), static_cast<std::size_t>(n - from + 1), key);
    if (!hit) return 0;
    return hit - body_.data() + 1;
  }

  // True when `key` stands at position `at`.
  bool At(std::string_view key, std::int64_t at) const {
    if (at < 1 || at - 1 + static_cast<std::int64_t>(key.size()) > size()) return false;
    return std::memcmp(body_.data() + (at - 1), key.data(), key.size()) == 0;
  }

  // True when `key` begins within [from, from + length) and lies wholly inside
  // the run of `length` bytes at `from` (clipped to the body).
  bool RunContains(std::int64_t from, std::int64_t length, std::string_view key) const {
    std::span<const unsigned char> run = Run(from, length);
    if (run.size() < key.size()) return false;
    return SearchBytes(run.data(), run.size(), key) != nullptr;
  }

  // The `length` bytes at `from`: fewer when the body ends first, none past
  // the end. The caller checks from >= 1 and length >= 0.
  std::span<const unsigned char> Run(std::int64_t from, std::int64_t length) const {
    const std::int64_t n = size();
    if (from > n) return {};
    const std::int64_t available = n - from + 1;
    if (length > available) length = available;
    return body_.subspan(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(length));
  }

 private:
  std::span<const unsigned char> body_;
};

struct WalkPart {
  std::uint64_t name_from = 0, name_to = 0;  // the name run
  bool file = false;
  std::uint64_t client_from = 0, client_to = 0;  // the client file name run
  std::uint64_t data_from = 0, data_to = 0;
};

struct Walk {
  std::vector<WalkPart> parts;      // the parts that got a row
  std::optional<ScanStage> failed;  // the part after them was counted and failed
};

// A delimiter longer than `longest_delimiter` (the scanner's) fails the
// walk at once, as a part counted.
inline Walk WholeBodyWalk(std::span<const unsigned char> bytes,
                          std::uint64_t longest_delimiter = Scanner::Options{}.longest_delimiter()) {
  const BodyView body(bytes);
  Walk walk;
  struct Failed {
    ScanStage stage;
  };
  const std::string header_key = "; name=\"";
  const std::string quote = "\"";
  const std::string file_test_key = "; filename=";
  const std::string file_name_key = "filename=\"";
  const std::string header_end = "\r\n\r\n";
  // The boundary line starts after the CR LF pairs the body starts with.
  std::int64_t first = 1;
  while (body.At("\r\n", first)) first += 2;
  const std::int64_t line_end = body.Find("\r\n", first);
  const std::int64_t delimiter_length = line_end == 0 ? -1 : line_end - first;
  auto delimiter = [&]() -> std::string_view {
    if (delimiter_length < 0) throw Failed{ScanStage::kNoDelimiter};
    auto run = body.Run(first, delimiter_length);
    return {reinterpret_cast<const char*>(run.data()), run.size()};
  };
  auto run = [&](std::int64_t from, std::int64_t length, ScanStage stage) {
    if (from < 1 || length < 0) throw Failed{stage};
  };
  // The data's start and the delimiter after it.
  auto find_data = [&](std::int64_t from) -> std::pair<std::int64_t, std::int64_t> {
    const std::int64_t headers_end = body.Find(header_end, from);
    std::int64_t closing = body.Find(delimiter(), from);
    if (headers_end == 0 || (closing != 0 && headers_end > closing)) throw Failed{ScanStage::kHeaderEnd};
    const std::int64_t start = headers_end + 4;
    if (closing != 0 && closing < start) closing = body.Find(delimiter(), start);
    return {start, closing};
  };
  if (delimiter_length > 0 && static_cast<std::uint64_t>(delimiter_length) > longest_delimiter) {
    walk.failed = ScanStage::kTooLong;
    return walk;
  }
  try {
    std::int64_t next = line_end + 1;
    for (;;) {
      const std::int64_t h = body.Find(header_key, next);
      if (h == 0) break;
      WalkPart part;
      walk.failed = ScanStage::kName;  // counted; cleared once the part is done
      const std::int64_t q = body.Find(quote, h + static_cast<std::int64_t>(header_key.size()));
      const std::int64_t r = q + 1;
      run(h, r - h, ScanStage::kName);
      part.name_from = static_cast<std::uint64_t>(h - 1);
      part.name_to = static_cast<std::uint64_t>(r - 1);
      part.file = body.RunContains(r, 15, file_test_key);
      std::int64_t s, closing;
      if (part.file) {
        const std::int64_t f = body.Find(file_name_key, r);
        const std::int64_t c = body.Find(quote, f + static_cast<std::int64_t>(file_name_key.size()));
        run(f, c - f, ScanStage::kFileName);
        part.client_from = static_cast<std::uint64_t>(f - 1);
        part.client_to = static_cast<std::uint64_t>(c - 1);
        std::tie(s, closing) = find_data(c);
      } else {
        std::tie(s, closing) = find_data(r);
      }
      // The data ends before the delimiter line's CR LF, or, when the
      // delimiter starts right after the blank line, is empty.
      const std::int64_t e = closing == s ? s : closing - 2;
      run(s, e - s, ScanStage::kData);
      part.data_from = static_cast<std::uint64_t>(s - 1);
      part.data_to = static_cast<std::uint64_t>(e - 1);
      walk.parts.push_back(part);
      walk.failed.reset();
      if (body.At("--", closing + delimiter_length)) break;
      next = closing + delimiter_length - 2;
    }
  } catch (const Failed& failed) {
    // Without CR LF every failure is for want of a delimiter, whichever
    // search gave up first.
    walk.failed = delimiter_length < 0 ? ScanStage::kNoDelimiter : failed.stage;
  }
  return walk;
}

}  // namespace pallun::reference
