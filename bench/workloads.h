// The benchmark workloads: multipart bodies laid out the way Chromium posts a
// form (boundary "----WebKitFormBoundary" + 16 letters and digits, one
// Content-Disposition line per part, a Content-Type line for each file part).
// The same generator feeds the in-memory Google Benchmark and the bodies the
// benchmark script writes to disk, so both measure the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pallun::bench {

struct Workload {
  std::string body;
  std::string boundary;        // without the leading "--"
  std::size_t parts = 0;       // parts in the body
  std::size_t file_parts = 0;  // of which files
  std::size_t file_bytes = 0;  // sum of the file data sizes
};

// (A) one file part of `file_size` random bytes between two text fields.
Workload LargeFile(std::size_t file_size, std::uint64_t seed = 1);
// (B) `count` text fields, each value about 20 bytes.
Workload ManyFields(std::size_t count, std::uint64_t seed = 2);
// (C) `count` file parts of `part_size` random bytes each.
Workload ManyFiles(std::size_t count, std::size_t part_size, std::uint64_t seed = 3);
// (D) one file part of `file_size` bytes made of CR LF runs and of the
// delimiter (CR LF "--" boundary) cut short at every length, each broken by a
// byte that does not continue it: every search for the delimiter meets many
// false starts, and none of them completes.
Workload NearDelimiters(std::size_t file_size, std::uint64_t seed = 4);

// Hostile bodies, each measured against a normal body of the same size.
//
// (E) one file part of `file_size` bytes under a boundary line of `line`
// dashes; the data is dashes with an 'x' every `line` bytes, so every position
// starts a near-copy of the delimiter that fails only at its far end.
Workload LongDelimiter(std::size_t file_size, std::size_t line, std::uint64_t seed = 5);
// (A) laid out to be exactly `total` bytes long: the normal twin of a hostile body.
Workload LargeFileOfSize(std::size_t total, std::uint64_t seed = 1);
// (F) `count` text fields whose names (8 characters) all fall into one bucket
// of the standard library's hash table reserved for that many names, as the
// field-name index made it before its hash was keyed; with `colliding` false,
// random names of the same length. Values as in (B); both bodies have the
// same size.
Workload NameFlood(std::size_t count, bool colliding, std::uint64_t seed = 6);
// (G) `count` text parts of 21 bytes each: a one-letter name, an empty value,
// a one-character boundary.
Workload TinyParts(std::size_t count);

// Builds workload "A", "B", "C", "D", "E", "G", "F" (colliding names), or the
// normal twins "E-normal" and "F-normal", with its sizes multiplied by `scale`
// (1.0: 256 MiB, 20,000 fields, 2,000 parts of 64 KiB, 64 MiB, 16 MiB under a
// 128 KiB boundary line, 16,384 names, 580,000 parts). Throws
// std::invalid_argument for another name.
Workload ByName(std::string_view name, double scale);

// The number of times the delimiter CR LF "--" boundary occurs in `body`,
// found by memmem, each search going on after the previous match.
std::size_t CountDelimiters(std::string_view body, std::string_view boundary);

}  // namespace pallun::bench
