// The files API's parts that need no connection (serve_files.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace pallun::host::serve {

// The extended attribute a saved file's SHA-256 (lower-case hex) is kept
// in, written as the file is saved, so the files API never reads a file to
// list its checksum. A file system without user attributes keeps none.
constexpr const char* kSha256Attribute = "user.pallun.sha256";

// GET /files: the regular files of the folder (dot names left out), newest
// first, `limit` of them from `offset`, as JSON. Throws std::runtime_error
// when the folder cannot be read.
std::string ListFiles(const std::string& folder_path, std::uint64_t offset, std::size_t limit);

// The base64 of the bytes a hex SHA-256 spells, for Repr-Digest.
std::string Base64Sha256(const std::string& hex);

}  // namespace pallun::host::serve
