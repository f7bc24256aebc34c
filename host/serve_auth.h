// Access control and cross-origin rules of `pallun serve`: the bearer tokens
// of --auth-token-file (read again on SIGHUP) and the origins of --cors-origin.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallun::host::serve {

// The tokens an upload (and the files API) must carry as
// "Authorization: Bearer TOKEN". The file holds one token a line, with an
// optional label after it ("TOKEN label words"); blank lines and lines that
// begin with # are skipped. Only the tokens' SHA-256 digests are kept, and a
// token given is compared with each of them in constant time, so neither the
// comparison's time nor anything kept in memory tells a token's bytes.
// Tokens are never logged: the label stands for a token in the log.
class TokenSet {
 public:
  // Reads `path`; throws std::runtime_error (saying the path and why, never a
  // token) when it cannot be read or holds no token.
  void Load(const std::string& path);
  // Reads the file again (SIGHUP); on a failure the tokens held stay and the
  // failure's text is returned.
  std::optional<std::string> Reload();
  bool enabled() const { return !path_.empty(); }
  std::size_t size() const;
  // The token's label (its line number, "line N", when it has none) when the
  // Authorization field value carries a known token, else nothing.
  std::optional<std::string> Check(std::string_view authorization) const;

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    std::string label;
  };
  static std::vector<Entry> Read(const std::string& path);
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The origins (scheme://host[:port], as browsers send them in Origin) whose
// pages may upload through CORS: their preflight is answered, their answers
// carry Access-Control-Allow-Origin, and the cross-site check lets them by.
class CorsPolicy {
 public:
  // Throws std::invalid_argument for a value that is not an origin.
  void Add(const std::string& origin);
  bool empty() const { return origins_.empty(); }
  // Whether `origin` (an Origin field value) is one of them; compared as
  // browsers serialise origins (scheme and host in lower case, no default port).
  bool Allows(std::string_view origin) const;

  static constexpr const char* kMethods = "GET, POST, DELETE, OPTIONS";
  static constexpr const char* kHeaders =
      "Authorization, Content-Type, Accept, Accept-Language, Content-Digest, Repr-Digest";
  static constexpr const char* kExposed = "Retry-After, Content-Disposition, ETag, Content-Range";
  static constexpr int kMaxAge = 600;

 private:
  std::vector<std::string> origins_;
};

// The canonical form of an origin: scheme and host lower-cased, the scheme's
// default port dropped; nothing when the text is not an http(s) origin.
std::optional<std::string> CanonicalOrigin(std::string_view origin);

}  // namespace pallun::host::serve
