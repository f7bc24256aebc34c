#include "host/serve_checks.h"

#include "host/serve_digest.h"

#include <magic.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pallun::host::serve {

using evp::Digest;
using evp::Final;
using evp::FinalMd5;
using evp::Hex;
using evp::NewMd5;
using evp::NewSha256;
using evp::Update;

namespace {

// A file output whose bytes are hashed as they are written (on a thread of
// their own past the first bytes, so that the hash runs beside the page's
// parsing and writing rather than after it); the digest is recorded for the
// path when the file is closed, and dropped when it is abandoned. The MD5,
// when asked for, is taken inline: it is only for a part that carried a
// Content-MD5.
class HashingOutput final : public FileOutput {
 public:
  HashingOutput(std::unique_ptr<FileOutput> inner, std::function<void(WrittenFile)> record,
                std::function<void()> forget, bool sha256, bool md5, bool keep_head, const ClamdSettings* clamd)
      : inner_(std::move(inner)),
        record_(std::move(record)),
        forget_(std::move(forget)),
        digest_(sha256 ? std::make_unique<Sha256Stream>() : nullptr),
        md5_(md5 ? NewMd5() : nullptr),
        keep_head_(keep_head),
        scan_(clamd ? std::make_unique<ClamdScan>(*clamd) : nullptr) {}

  void Write(std::span<const unsigned char> data) override {
    inner_->Write(data);
    if (digest_) digest_->Add(data);
    if (md5_) Update(md5_.get(), data.data(), data.size());
    if (keep_head_ && head_.size() < kHeadBytes) {
      const std::size_t take = std::min(kHeadBytes - head_.size(), data.size());
      head_.append(reinterpret_cast<const char*>(data.data()), take);
    }
    size_ += data.size();
    if (scan_) scan_->Feed(data);
  }
  void Close() override {
    inner_->Close();
    WrittenFile file{digest_ ? Hex(digest_->Finish()) : std::string(), std::move(head_), size_, std::nullopt,
                     std::nullopt};
    if (scan_) file.scan = scan_->Finish();
    if (md5_) file.md5 = FinalMd5(md5_.get());
    record_(std::move(file));
  }
  void Abandon() noexcept override {
    inner_->Abandon();
    forget_();
  }
  std::shared_ptr<Spool> Contents() override { return inner_->Contents(); }

 private:
  std::unique_ptr<FileOutput> inner_;
  std::function<void(WrittenFile)> record_;
  std::function<void()> forget_;
  std::unique_ptr<Sha256Stream> digest_;
  Digest md5_;
  bool keep_head_;
  std::string head_;
  std::uint64_t size_ = 0;
  std::unique_ptr<ClamdScan> scan_;
};

}  // namespace

void CheckingPlatform::Record(const Text& path, WrittenFile file) {
  const std::lock_guard lock(files_->mutex);
  files_->map[path] = std::move(file);
}

void CheckingPlatform::Forget(const Text& path) {
  const std::lock_guard lock(files_->mutex);
  files_->map.erase(path);
}

// A part's Content-MD5 is told before any file of that part is written (on
// the whole-body road before the write is handed to a thread), so a write
// that reads the flag set hashes every file whose part carried one.
void CheckingPlatform::WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) {
  Forget(path);
  const bool md5 = any_md5_.load();
  if (!hash_files_ && !md5) return inner_.WriteNewFile(path, data, replace);
  inner_.WriteNewFile(path, data, replace);
  WrittenFile file{{}, {}, data.size(), std::nullopt, std::nullopt};
  if (hash_files_) {
    Digest digest = NewSha256();
    Update(digest.get(), data.data(), data.size());
    file.sha256 = Hex(Final(digest.get()));
  }
  if (md5) {
    Digest digest = NewMd5();
    Update(digest.get(), data.data(), data.size());
    file.md5 = FinalMd5(digest.get());
  }
  if (keep_heads_) file.head.assign(reinterpret_cast<const char*>(data.data()), std::min(kHeadBytes, data.size()));
  if (clamd_) {
    ClamdScan scan(*clamd_);
    scan.Feed(data);
    file.scan = scan.Finish();
  }
  Record(path, std::move(file));
}

std::unique_ptr<FileOutput> CheckingPlatform::CreateNewFile(const Text& path, bool replace) {
  Forget(path);
  const bool md5 = any_md5_.load();
  if (!hash_files_ && !md5) return inner_.CreateNewFile(path, replace);
  // The entries are reached through their own share: an output may be let go after the platform.
  auto record = [files = files_, path](WrittenFile file) {
    const std::lock_guard lock(files->mutex);
    files->map[path] = std::move(file);
  };
  auto forget = [files = files_, path] {
    const std::lock_guard lock(files->mutex);
    files->map.erase(path);
  };
  return std::make_unique<HashingOutput>(inner_.CreateNewFile(path, replace), std::move(record), std::move(forget),
                                         hash_files_, md5, keep_heads_, clamd_);
}

const WrittenFile* CheckingPlatform::Written(const Text& path) const {
  const std::lock_guard lock(files_->mutex);
  const auto it = files_->map.find(path);
  return it == files_->map.end() ? nullptr : &it->second;
}

void CheckingPlatform::FilePartHeader(std::span<const unsigned char> block) {
  PartMd5 part;
  part.expected = ContentMd5(block, part.bad);
  if (part.expected || part.bad) any_md5_.store(true);
  parts_.push_back(part);
}

struct HashingRequest::State {
  Sha256Stream digest;
};

HashingRequest::HashingRequest(std::shared_ptr<RequestObject> inner)
    : inner_(std::move(inner)), state_(std::make_unique<State>()) {}

HashingRequest::~HashingRequest() = default;

// The hash copies each piece rather than hold a share of it: a piece held
// keeps its receive buffer from the socket until it is hashed.
Bytes HashingRequest::BinaryRead(std::int32_t& count) {
  Bytes bytes = inner_->BinaryRead(count);
  state_->digest.Add(bytes.span());
  return bytes;
}

Bytes HashingRequest::ReadPiece(std::int32_t most) {
  Bytes bytes = inner_->ReadPiece(most);
  state_->digest.Add(bytes.span());
  return bytes;
}

std::array<unsigned char, 32> HashingRequest::Finish() {
  for (;;) {
    const Bytes rest = ReadPiece(1 << 16);
    if (rest.empty()) break;
  }
  return state_->digest.Finish();
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& ContentTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"jpg", {"image/jpeg"}},
      {"jpeg", {"image/jpeg"}},
      {"png", {"image/png"}},
      {"gif", {"image/gif"}},
      {"webp", {"image/webp"}},
      {"bmp", {"image/bmp", "image/x-ms-bmp"}},
      {"tif", {"image/tiff"}},
      {"tiff", {"image/tiff"}},
      {"pdf", {"application/pdf"}},
      {"zip", {"application/zip"}},
      {"gz", {"application/gzip", "application/x-gzip"}},
      {"txt", {"text/"}},
      {"csv", {"text/"}},
      {"json", {"application/json", "text/"}},
      {"mp3", {"audio/mpeg"}},
      {"mp4", {"video/mp4"}},
      {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/zip"}},
      {"xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip"}},
      {"pptx", {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/zip"}},
  };
  return kTable;
}

namespace {

// One magic cookie per page thread: a cookie is not safe to share between
// threads, and loading the database costs more than a check.
struct Magic {
  magic_t cookie = nullptr;
  Magic() {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~Magic() {
    if (cookie) magic_close(cookie);
  }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;
};

}  // namespace

ContentVerdict CheckContent(std::string_view head, std::string_view extension, std::uint64_t size) {
  thread_local Magic magic;
  if (!magic.cookie) throw std::runtime_error("the magic database could not be loaded");
  ContentVerdict verdict;
  const char* type = magic_buffer(magic.cookie, head.data(), head.size());
  verdict.media_type = type ? type : "application/octet-stream";
  if (size == 0) return verdict;
  std::string ext(extension);
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [name, types] : ContentTable()) {
    if (name != ext) continue;
    verdict.checked = true;
    verdict.matches = std::any_of(types.begin(), types.end(), [&](const std::string& accepted) {
      return accepted.back() == '/' ? verdict.media_type.starts_with(accepted) : verdict.media_type == accepted;
    });
    break;
  }
  return verdict;
}

}  // namespace pallun::host::serve
