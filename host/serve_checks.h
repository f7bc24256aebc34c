// What `pallun serve` learns of each upload as its bytes stream by, without
// reading any file a second time: the SHA-256 of every file the component
// writes (hashed in the writes themselves, through a platform that wraps the
// host's), the file's leading bytes for the content check (--check-content,
// the file command's magic database), and the SHA-256 of the whole request
// body for a client's Content-Digest / Repr-Digest (RFC 9530).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/serve_clamd.h"
#include "platform/platform.h"

namespace pallun::host::serve {

// The leading bytes kept of each written file for the content check.
constexpr std::size_t kHeadBytes = 64 * 1024;

// The SHA-256 of a stream of bytes, hashed on a thread of its own once more
// than kSha256InlineBytes have come (the first bytes, and so a small file
// whole, inline), so that hashing a large upload runs beside the thread that
// parses and writes it. Bytes handed as a span are copied into one of
// kSha256Blocks blocks of kSha256BlockSize bytes; the feeding thread waits
// when all of them are queued. One thread feeds a stream.
constexpr std::size_t kSha256InlineBytes = 1 << 20;
constexpr std::size_t kSha256BlockSize = 128 * 1024;
constexpr std::size_t kSha256Blocks = 4;

class Sha256Stream {
 public:
  Sha256Stream();
  // A stream not finished stops hashing at once.
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // The next bytes, copied when they are not hashed at once.
  void Add(std::span<const unsigned char> data);
  // The next bytes, held (not copied) until they are hashed: only for bytes
  // nothing writes over while a share of them is held.
  void Add(const Bytes& bytes);
  // The digest of all the bytes added; the stream is spent after it.
  std::array<unsigned char, 32> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What was written to one file.
struct WrittenFile {
  std::string sha256;  // lower-case hex, set once the file is closed
  std::string head;    // the first kHeadBytes bytes (only with the content check)
  std::uint64_t size = 0;
  std::optional<ScanResult> scan;  // with --clamd: the daemon's verdict
};

// A platform that is the host's in everything, except that the files it
// writes are hashed (and their first bytes kept) as they are written.
class CheckingPlatform final : public Platform {
 public:
  // `clamd`, when set, must outlive the platform.
  CheckingPlatform(Platform& inner, bool keep_heads, const ClamdSettings* clamd = nullptr)
      : inner_(inner), keep_heads_(keep_heads), clamd_(clamd) {}

  const AnsiCodePage& CodePage() const override { return inner_.CodePage(); }
  Text Lowercase(TextView text) const override { return inner_.Lowercase(text); }
  Text FormatNumber2(double value) const override { return inner_.FormatNumber2(value); }
  Text ModulePath() const override { return inner_.ModulePath(); }
  std::int32_t CoerceToInt32(const Value& value) const override { return inner_.CoerceToInt32(value); }
  Text Describe(std::uint32_t code) const override { return inner_.Describe(code); }
  std::shared_ptr<FileSystem> CreateFileSystem() override { return inner_.CreateFileSystem(); }
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override;
  std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) override;
  std::shared_ptr<Spool> CreateSpool() override { return inner_.CreateSpool(); }

  // The file last written at `path` (a temporary file's path), if it was
  // written whole.
  const WrittenFile* Written(const Text& path) const;

 private:
  Platform& inner_;
  bool keep_heads_;
  const ClamdSettings* clamd_;
  std::shared_ptr<std::map<Text, WrittenFile>> files_ = std::make_shared<std::map<Text, WrittenFile>>();
};

// A request body that hashes what the page reads of it.
class HashingRequest final : public RequestObject {
 public:
  explicit HashingRequest(std::shared_ptr<RequestObject> inner);
  ~HashingRequest() override;
  std::int32_t TotalBytes() override { return inner_->TotalBytes(); }
  Bytes BinaryRead(std::int32_t& count) override;
  Bytes ReadPiece(std::int32_t most) override;
  void FilePartBegins(TextView base_name) override { inner_->FilePartBegins(base_name); }
  // Reads what the page left of the body, then the digest of all of it.
  std::array<unsigned char, 32> Finish();

 private:
  struct State;
  std::shared_ptr<RequestObject> inner_;
  std::unique_ptr<State> state_;
};

// The SHA-256 a Content-Digest or Repr-Digest field value gives (its
// sha-256 member, a byte sequence ":BASE64:"); nothing when it has none, and
// `bad` set when the member is there but malformed.
std::optional<std::array<unsigned char, 32>> Sha256Digest(std::string_view field, bool& bad);

// The content check of one file: the media type its bytes show and whether
// that type is one its extension accepts. `checked` is false for an
// extension the table does not list (or an empty file): it is not checked,
// only its type told.
struct ContentVerdict {
  std::string media_type;
  bool checked = false;
  bool matches = true;
};
ContentVerdict CheckContent(std::string_view head, std::string_view extension, std::uint64_t size);

// The table of the check: each extension and the media types it accepts
// (a type ending in "/" accepts every subtype).
const std::vector<std::pair<std::string, std::vector<std::string>>>& ContentTable();

}  // namespace pallun::host::serve
