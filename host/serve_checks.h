// What `pallun serve` learns of each upload as its bytes stream by, without
// reading any file a second time: the SHA-256 of every file the component
// writes (hashed in the writes themselves, through a platform that wraps the
// host's), the file's leading bytes for the content check (--check-content,
// the file command's magic database), and the SHA-256 of the whole request
// body for a client's Content-Digest / Repr-Digest (RFC 9530), and the MD5
// of each file whose part carried a Content-MD5 header (RFC 1864).
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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
// parses and writes it. The bytes are copied into one of kSha256Blocks
// blocks of kSha256BlockSize bytes (so a stream holds at most 2 MiB besides
// its digest, however slow the hash): the feeding thread waits when all of
// them are queued. The bytes are copied rather than held where they lie: a
// share of the body's receive buffers would keep them from the socket while
// they wait to be hashed, and the copy costs the feeding thread less than
// the hash costs its own. One thread feeds a stream.
constexpr std::size_t kSha256InlineBytes = 1 << 20;
constexpr std::size_t kSha256BlockSize = 512 * 1024;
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
  // The digest of all the bytes added; the stream is spent after it.
  std::array<unsigned char, 32> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using Md5 = std::array<unsigned char, 16>;

// What was written to one file.
struct WrittenFile {
  std::string sha256;  // lower-case hex, set once the file is closed (empty when not hashed)
  std::string head;    // the first kHeadBytes bytes (only with the content check)
  std::uint64_t size = 0;
  std::optional<ScanResult> scan;  // with --clamd: the daemon's verdict
  std::optional<Md5> md5;          // once a part has carried a Content-MD5
};

// A file part's Content-MD5, as its header block gave it.
struct PartMd5 {
  std::optional<Md5> expected;  // none: the part carried no Content-MD5
  bool bad = false;             // the header was there but malformed
};

// A platform that is the host's in everything, except that the files it
// writes are hashed (and their first bytes kept) as they are written. With
// `hash_files` off nothing is hashed and the host's platform does the writes
// itself, until a file part carries a Content-MD5: from then on each file
// written gets its MD5 (only that), for the check of the parts' digests.
class CheckingPlatform final : public Platform {
 public:
  // `clamd`, when set, must outlive the platform.
  CheckingPlatform(Platform& inner, bool hash_files, bool keep_heads, const ClamdSettings* clamd = nullptr)
      : inner_(inner), hash_files_(hash_files), keep_heads_(keep_heads), clamd_(clamd) {}

  const AnsiCodePage& CodePage() const override { return inner_.CodePage(); }
  Text Lowercase(TextView text) const override { return inner_.Lowercase(text); }
  Text FormatNumber2(double value) const override { return inner_.FormatNumber2(value); }
  Text ModulePath() const override { return inner_.ModulePath(); }
  std::int32_t CoerceToInt32(const Value& value) const override { return inner_.CoerceToInt32(value); }
  Text Describe(std::uint32_t code) const override { return inner_.Describe(code); }
  std::shared_ptr<FileSystem> CreateFileSystem() override { return inner_.CreateFileSystem(); }
  // Files are written beside the page's thread only when nothing else is
  // hashed: the MD5s are then recorded under a lock.
  bool ConcurrentFileOutput() const override { return !hash_files_ && inner_.ConcurrentFileOutput(); }
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override;
  std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) override;
  std::shared_ptr<Spool> CreateSpool() override { return inner_.CreateSpool(); }

  // The file last written at `path` (a temporary file's path), if it was
  // written whole; asked only once every write has ended.
  const WrittenFile* Written(const Text& path) const;

  // The header block of the next file part (told by PartHeaderRequest on the
  // page's thread, in the parts' order, before the part's file is begun).
  void FilePartHeader(std::span<const unsigned char> block);
  // Each file part's Content-MD5, in the parts' order: the i-th is the i-th
  // file row's (a part that failed, the last one, has no row).
  const std::vector<PartMd5>& PartDigests() const { return parts_; }
  // Whether any file part carried a Content-MD5, well formed or not.
  bool AnyPartDigest() const { return any_md5_.load(); }

 private:
  // The file's entry, from a write on any thread.
  void Record(const Text& path, WrittenFile file);
  void Forget(const Text& path);

  Platform& inner_;
  bool hash_files_;
  bool keep_heads_;
  const ClamdSettings* clamd_;
  std::vector<PartMd5> parts_;
  std::atomic<bool> any_md5_{false};
  struct Files {
    std::mutex mutex;
    std::map<Text, WrittenFile> map;
  };
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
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
  void FilePartHeader(std::span<const unsigned char> block) override { inner_->FilePartHeader(block); }
  bool WantsFilePartHeaders() const override { return inner_->WantsFilePartHeaders(); }
  // Reads what the page left of the body, then the digest of all of it.
  std::array<unsigned char, 32> Finish();

 private:
  struct State;
  std::shared_ptr<RequestObject> inner_;
  std::unique_ptr<State> state_;
};

// A request body that tells the checking platform each file part's header
// block, so that a part's Content-MD5 is checked against its file.
class PartHeaderRequest final : public RequestObject {
 public:
  PartHeaderRequest(std::shared_ptr<RequestObject> inner, CheckingPlatform& checking)
      : inner_(std::move(inner)), checking_(checking) {}
  std::int32_t TotalBytes() override { return inner_->TotalBytes(); }
  Bytes BinaryRead(std::int32_t& count) override { return inner_->BinaryRead(count); }
  Bytes ReadPiece(std::int32_t most) override { return inner_->ReadPiece(most); }
  void FilePartBegins(TextView base_name) override { inner_->FilePartBegins(base_name); }
  void FilePartHeader(std::span<const unsigned char> block) override {
    checking_.FilePartHeader(block);
    inner_->FilePartHeader(block);
  }
  bool WantsFilePartHeaders() const override { return true; }

 private:
  std::shared_ptr<RequestObject> inner_;
  CheckingPlatform& checking_;
};

// The MD5 a part's Content-MD5 header gives (RFC 1864: the base64 of the 16
// bytes, 24 characters with their padding), read from the part's raw header
// block (names matched without regard to case); nothing when the block has
// no such header. `bad` is set when it is there but is not the base64 of 16
// bytes, or comes more than once.
std::optional<Md5> ContentMd5(std::span<const unsigned char> block, bool& bad);
// The MD5 of no bytes.
const Md5& EmptyMd5();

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
