// The resumable-upload protocol of `pallun serve` (version 1.0.0 at /tus/):
// the rules that need neither a socket nor a disk. A request is reduced to
// its method and the header fields the protocol reads (TusHead); the parsers
// below turn those fields into numbers, metadata, checksums and
// concatenation lists, or say why they cannot; an answer (TusAnswer) is a
// status with its fields and, rarely, a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallun::host::tus {

inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kExtensions[] =
    "creation,creation-with-upload,creation-defer-length,termination,checksum,expiration,concatenation";
inline constexpr char kChecksumAlgorithms[] = "sha1,md5,sha256";
// Where the uploads live: the collection is kRoot (with or without the
// final slash), one upload kRoot + id.
inline constexpr std::string_view kRoot = "/tus/";

// The settings of the resumable road.
struct Config {
  std::uint64_t max_size = 0;                 // Tus-Max-Size: the largest upload, in bytes
  std::chrono::seconds expire{24 * 60 * 60};  // an unfinished upload left this long untouched is removed
  bool fsync = true;                          // data and state reach the disk before an offset is acknowledged
  bool concatenation = true;                  // Upload-Concat is offered (not with --store)
};

// What the protocol reads of a request.
struct TusHead {
  std::string method;  // upper case, after X-HTTP-Method-Override on a POST
  std::string target;  // the path, without the query
  std::optional<std::string> tus_resumable, upload_length, upload_defer_length, upload_offset, upload_metadata,
      upload_checksum, upload_concat, content_type;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;  // Transfer-Encoding: chunked
};

struct TusAnswer {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string content_type;  // with a body
  std::string body;
  void Set(std::string name, std::string value);
  const std::string* Find(std::string_view name) const;
};

// A refusal: its status, a machine code and a short text (UTF-8); as JSON
// when the client asked for JSON, as text otherwise.
TusAnswer Refusal(int status, std::string_view code, std::string_view message);

// The collection (kRoot, or kRoot without its slash): empty; one upload:
// its id; anything else (a deeper path, an id of the wrong form): nothing.
std::optional<std::string> UploadIdOf(std::string_view path, bool& collection);
// An id as the host makes them: 32 lower-case hex digits (128 random bits).
bool ValidId(std::string_view id);

// A non-negative decimal number that fits in 63 bits, digits only.
std::optional<std::uint64_t> ParseSize(std::string_view text);

// Upload-Metadata: comma-separated "key base64value" pairs (a key may come
// alone, with an empty value). Keys are printable ASCII without spaces or
// commas and appear once; values decode strictly. Nothing when malformed.
std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view text);
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

enum class Algorithm { kSha1, kMd5, kSha256 };
struct Checksum {
  Algorithm algorithm;
  std::string digest;  // raw bytes
};
// Upload-Checksum "name base64digest": kUnknown for an algorithm the host
// does not offer, kBad for anything else that is not well formed.
enum class ChecksumError { kNone, kUnknown, kBad };
std::optional<Checksum> ParseChecksum(std::string_view text, ChecksumError& error);

// A running digest of one of the algorithms.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* data, std::size_t size);
  std::string Final();  // raw bytes

 private:
  void* context_;
};

// Upload-Concat: "partial", or "final;" followed by space-separated upload
// URLs (absolute, or paths); each must name an upload under kRoot.
struct Concat {
  bool partial = false;
  std::vector<std::string> parts;  // for final: the ids, in order
};
std::optional<Concat> ParseConcat(std::string_view text);

// An HTTP date (IMF-fixdate), for Upload-Expires.
std::string HttpDate(std::chrono::system_clock::time_point when);

// The answer to OPTIONS: the version, the extensions, the size limit and the checksums.
TusAnswer OptionsAnswer(const Config& config);
// Every request but OPTIONS and GET names version 1.0.0 in Tus-Resumable:
// another (or none) gets 412 with the version the host speaks.
std::optional<TusAnswer> CheckVersion(const TusHead& head);
// A body for an upload must be application/offset+octet-stream (415
// otherwise) and of a stated length (411 for a chunked one).
std::optional<TusAnswer> CheckUploadBody(const TusHead& head);

}  // namespace pallun::host::tus
