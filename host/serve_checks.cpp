#include "host/serve_checks.h"

#include <magic.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace pallun::host::serve {

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewSha256() {
  Digest context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be set up");
  return context;
}

void Update(EVP_MD_CTX* context, const unsigned char* data, std::size_t size) {
  if (size && EVP_DigestUpdate(context, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::array<unsigned char, 32> Final(EVP_MD_CTX* context) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string Hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A file output whose bytes are hashed as they are written; the digest is
// recorded for the path when the file is closed, and dropped when it is abandoned.
class HashingOutput final : public FileOutput {
 public:
  HashingOutput(std::unique_ptr<FileOutput> inner, std::shared_ptr<std::map<Text, WrittenFile>> files, Text path,
                bool keep_head, const ClamdSettings* clamd)
      : inner_(std::move(inner)),
        files_(std::move(files)),
        path_(std::move(path)),
        keep_head_(keep_head),
        digest_(NewSha256()),
        scan_(clamd ? std::make_unique<ClamdScan>(*clamd) : nullptr) {}

  void Write(std::span<const unsigned char> data) override {
    inner_->Write(data);
    Update(digest_.get(), data.data(), data.size());
    if (keep_head_ && head_.size() < kHeadBytes) {
      const std::size_t take = std::min(kHeadBytes - head_.size(), data.size());
      head_.append(reinterpret_cast<const char*>(data.data()), take);
    }
    size_ += data.size();
    if (scan_) scan_->Feed(data);
  }
  void Close() override {
    inner_->Close();
    WrittenFile file{Hex(Final(digest_.get())), std::move(head_), size_, std::nullopt};
    if (scan_) file.scan = scan_->Finish();
    (*files_)[path_] = std::move(file);
  }
  void Abandon() noexcept override {
    inner_->Abandon();
    files_->erase(path_);
  }
  std::shared_ptr<Spool> Contents() override { return inner_->Contents(); }

 private:
  std::unique_ptr<FileOutput> inner_;
  std::shared_ptr<std::map<Text, WrittenFile>> files_;
  Text path_;
  bool keep_head_;
  Digest digest_;
  std::string head_;
  std::uint64_t size_ = 0;
  std::unique_ptr<ClamdScan> scan_;
};

}  // namespace

void CheckingPlatform::WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) {
  files_->erase(path);
  inner_.WriteNewFile(path, data, replace);
  Digest digest = NewSha256();
  Update(digest.get(), data.data(), data.size());
  WrittenFile file{Hex(Final(digest.get())), {}, data.size(), std::nullopt};
  if (keep_heads_) file.head.assign(reinterpret_cast<const char*>(data.data()), std::min(kHeadBytes, data.size()));
  if (clamd_) {
    ClamdScan scan(*clamd_);
    scan.Feed(data);
    file.scan = scan.Finish();
  }
  (*files_)[path] = std::move(file);
}

std::unique_ptr<FileOutput> CheckingPlatform::CreateNewFile(const Text& path, bool replace) {
  files_->erase(path);
  return std::make_unique<HashingOutput>(inner_.CreateNewFile(path, replace), files_, path, keep_heads_, clamd_);
}

const WrittenFile* CheckingPlatform::Written(const Text& path) const {
  const auto it = files_->find(path);
  return it == files_->end() ? nullptr : &it->second;
}

struct HashingRequest::State {
  Digest digest = NewSha256();
};

HashingRequest::HashingRequest(std::shared_ptr<RequestObject> inner)
    : inner_(std::move(inner)), state_(std::make_unique<State>()) {}

HashingRequest::~HashingRequest() = default;

Bytes HashingRequest::BinaryRead(std::int32_t& count) {
  Bytes bytes = inner_->BinaryRead(count);
  Update(state_->digest.get(), bytes.data(), bytes.size());
  return bytes;
}

Bytes HashingRequest::ReadPiece(std::int32_t most) {
  Bytes bytes = inner_->ReadPiece(most);
  Update(state_->digest.get(), bytes.data(), bytes.size());
  return bytes;
}

std::array<unsigned char, 32> HashingRequest::Finish() {
  for (;;) {
    const Bytes rest = ReadPiece(1 << 16);
    if (rest.empty()) break;
  }
  return Final(state_->digest.get());
}

std::optional<std::array<unsigned char, 32>> Sha256Digest(std::string_view field, bool& bad) {
  bad = false;
  // A dictionary of algorithm=:base64: members; only sha-256 is taken.
  std::size_t at = 0;
  while (at < field.size()) {
    std::size_t end = field.find(',', at);
    if (end == std::string_view::npos) end = field.size();
    std::string_view member = field.substr(at, end - at);
    at = end + 1;
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    const std::size_t equals = member.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(member.substr(0, equals));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (name != "sha-256") continue;
    std::string_view value = member.substr(equals + 1);
    if (value.size() != 46 || value.front() != ':' || value.back() != ':') {
      bad = true;
      return std::nullopt;
    }
    value = value.substr(1, 44);
    std::array<unsigned char, 33> decoded{};
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(value.data()), 44);
    // 44 characters with one '=' of padding decode to 33 bytes, the last one padding.
    if (n != 33 || value[43] != '=' || value[42] == '=') {
      bad = true;
      return std::nullopt;
    }
    std::array<unsigned char, 32> out{};
    std::copy_n(decoded.begin(), 32, out.begin());
    return out;
  }
  return std::nullopt;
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
