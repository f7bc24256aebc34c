// The files API's parts that need no connection (serve_files.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallun::host::serve {

// The extended attribute a saved file's SHA-256 (lower-case hex) is kept
// in, written as the file is saved, so the files API never reads a file to
// list its checksum. A file system without user attributes keeps none.
constexpr const char* kSha256Attribute = "user.pallun.sha256";

// GET /files, the same on the folder and on the object store: the page a
// query asks for (?limit= from 1 to 1000, default 100; ?offset=), the files
// newest first, and the JSON of that page.
struct ListingRange {
  std::uint64_t offset = 0;
  std::size_t limit = 100;
};
// Nothing, with `refusal` set to the text key of the 400, when ?limit or
// ?offset is not a number in range.
std::optional<ListingRange> ParseListingRange(std::string_view query, const char*& refusal);
// One listed file: `modified` in RFC 3339, `sha256` empty when none is kept.
struct ListedFile {
  std::string name;
  std::uint64_t size = 0;
  std::string modified;
  std::string sha256;
};
// `files` (newest first): the page's entries, the total and the next offset.
std::string ListingPage(const std::vector<ListedFile>& files, const ListingRange& range);
// The regular files of the folder (dot names left out), newest first.
// Throws std::runtime_error when the folder cannot be read.
std::vector<ListedFile> ListFolder(const std::string& folder_path);

// A path's or query's %XX decoded (nothing when one is not well formed), a
// query parameter's value, and a decimal number of up to 18 digits.
std::optional<std::string> PercentDecode(std::string_view text);
std::optional<std::string> Query(std::string_view query, std::string_view name);
std::optional<std::uint64_t> Number(const std::string& text);

// Content-Disposition of a download: an attachment of the name (UTF-8).
std::string ContentDisposition(const std::string& name);

// A single byte range of a file of `size` bytes: nothing for no range (or
// one this server does not serve in parts: several ranges get the whole
// file), `unsatisfiable` for one that selects no byte.
struct ByteRange {
  std::uint64_t from = 0, length = 0;
};
std::optional<ByteRange> ParseRange(std::string_view value, std::uint64_t size, bool& unsatisfiable);

// The base64 of the bytes a hex SHA-256 spells, for Repr-Digest.
std::string Base64Sha256(const std::string& hex);

}  // namespace pallun::host::serve
