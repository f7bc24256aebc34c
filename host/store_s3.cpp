// The S3 client of `pallun serve --store`: libcurl signs each request with
// AWS Signature Version 4 (CURLOPT_AWS_SIGV4); the payload's SHA-256 is
// computed here with OpenSSL and sent as x-amz-content-sha256, which the
// signature covers. Bodies are read from the temporary file with pread, so a
// file of any size costs a buffer per transfer, and a retry reads its range
// again.
#include "host/store_s3.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pallun::host::store {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// S3's smallest part (but the last) and its most parts per upload.
constexpr std::uint64_t kMinPartSize = 5ull << 20;
constexpr std::uint64_t kMaxParts = 10000;
// How often the aborts the store could not take are tried again.
constexpr std::chrono::seconds kAbortRetryEvery{2};
// How often the multipart uploads left behind are looked for (and at start).
constexpr std::chrono::minutes kStaleSweepEvery{10};

std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

// A file opened for reading, closed with its owner.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  std::int64_t Size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end;
  }

 private:
  int fd_;
};

// The SHA-256 of `length` bytes of the file from `offset`, or empty when it
// cannot be read.
std::string Sha256OfRange(int fd, std::uint64_t offset, std::uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(kReadBuffer);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got <= 0) return {};
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return Hex(digest, size);
}

// A byte range of a file as a request body.
struct RangeBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
};

std::size_t ReadRange(char* out, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<RangeBody*>(user);
  const std::uint64_t left = body->length - body->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  const ssize_t got = ::pread(body->fd, out, want, static_cast<off_t>(body->offset + body->sent));
  if (got <= 0) return CURL_READFUNC_ABORT;
  body->sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  // An answer's body is a short XML document; a longer one is cut.
  if (out->size() < (1u << 20)) out->append(data, size * count);
  return size * count;
}

std::size_t CollectEtag(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view name = "etag:";
  if (line.size() > name.size()) {
    std::string head(line.substr(0, name.size()));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == name) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      *static_cast<std::string*>(user) = std::string(value);
    }
  }
  return size * count;
}

struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string etag;
  std::string error;
  bool Ok() const { return code == CURLE_OK && status >= 200 && status < 300; }
  // Worth another try: no answer, a server error, or a slow-down.
  bool Transient() const { return code != CURLE_OK || status >= 500 || status == 429 || status == 408; }
};

std::string TagValue(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string::npos) return {};
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return xml.substr(start + open.size(), end - start - open.size());
}

// The text of an XML element: the five predefined entities decoded.
std::string XmlText(const std::string& xml) {
  std::string out;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] != '&') {
      out += xml[i];
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [name, ch] : entities) {
      if (std::string_view(xml).substr(i, name.size()) == name) {
        out += ch;
        i += name.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) out += '&';
  }
  return out;
}

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

Credentials ReadCredentials(const std::string& file) {
  Credentials c;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) throw std::invalid_argument("--s3-credentials-file: cannot read " + file);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos || line.starts_with('#') || line.starts_with(';')) continue;
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
      };
      std::string key = trim(line.substr(0, eq));
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const std::string value = trim(line.substr(eq + 1));
      if (key == "aws_access_key_id" || key == "access_key") c.access_key = value;
      if (key == "aws_secret_access_key" || key == "secret_key") c.secret_key = value;
    }
    if (c.access_key.empty() || c.secret_key.empty())
      throw std::invalid_argument("--s3-credentials-file: " + file +
                                  " needs aws_access_key_id = ... and aws_secret_access_key = ...");
    return c;
  }
  const char* access = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (!access || !*access || !secret || !*secret)
    throw std::invalid_argument(
        "--store needs credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or --s3-credentials-file");
  c.access_key = access;
  c.secret_key = secret;
  return c;
}

class S3Store final : public ObjectStore {
 public:
  S3Store(const StoreOptions& options, std::string bucket, std::string prefix, Credentials credentials)
      : options_(options),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        credentials_(std::move(credentials)),
        sigv4_("aws:amz:" + options.region + ":s3"),
        aborter_([this] { RetryAborts(); }) {}

  ~S3Store() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    aborter_.join();
  }
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  std::string KeyOf(const std::string& name_utf8) const override { return prefix_ + name_utf8; }

  PutOutcome Exists(const std::string& key, bool& exists, std::string& error) override {
    const Response r = Retried([&] { return Send("HEAD", key, "", {}, nullptr, nullptr); });
    if (r.code == CURLE_OK && r.status == 404) {
      exists = false;
      return PutOutcome::Stored;
    }
    if (!r.Ok()) {
      error = "HEAD " + key + ": " + r.error;
      return PutOutcome::Unavailable;
    }
    exists = true;
    return PutOutcome::Stored;
  }

  PutOutcome PutFile(const std::string& key, const std::string& path, bool create_only, std::string& error) override {
    File file(path);
    if (file.fd() < 0) {
      error = "cannot open the temporary file " + path;
      return PutOutcome::Unavailable;
    }
    const std::int64_t size = file.Size();
    if (size < 0) {
      error = "cannot read the temporary file " + path;
      return PutOutcome::Unavailable;
    }
    const auto length = static_cast<std::uint64_t>(size);
    if (length <= PartSize(length)) return PutSingle(key, file.fd(), length, create_only, error);
    return PutMultipart(key, file.fd(), length, create_only, error);
  }

 private:
  // The part size for a file: the one set, grown so the file takes at most
  // S3's number of parts.
  std::uint64_t PartSize(std::uint64_t length) const {
    std::uint64_t part = std::max(options_.part_size, kMinPartSize);
    while (length / part >= kMaxParts) part *= 2;
    return part;
  }

  std::string Url(const std::string& key, const std::string& query) const {
    std::string url = options_.endpoint + "/" + bucket_;
    if (!key.empty()) url += "/" + EncodeKey(key);
    if (!query.empty()) url += "?" + query;
    return url;
  }

  // One signed request. `range` is the body of a PUT; `text` that of a POST.
  Response Send(const char* method, const std::string& key, const std::string& query,
                const std::vector<std::string>& extra_headers, RangeBody* range, const std::string* text,
                const std::string& payload_sha256 = {}) const {
    Response r;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      r.code = CURLE_FAILED_INIT;
      return r;
    }
    CURL* c = curl.get();
    const std::string url = Url(key, query);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, credentials_.access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, credentials_.secret_key.c_str());
    // A store that does not connect, or stalls a transfer, fails this
    // request only; it is tried again as a transient failure.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeout));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeout));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectEtag);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.etag);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    std::string sha = payload_sha256;
    const std::string method_name = method;
    if (method_name == "PUT" && range) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadRange);
      curl_easy_setopt(c, CURLOPT_READDATA, range);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(range->length));
    } else if (method_name == "POST") {
      const std::string& body = text ? *text : empty_;
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      sha = Sha256Hex(body);
    } else if (method_name == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method_name != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }
    if (sha.empty()) sha = Sha256Hex("");

    std::vector<std::string> lines{"x-amz-content-sha256: " + sha};
    // No empty headers (such as "Expect:" to suppress 100-continue): the
    // signature would cover them and the store computes it without.
    if (method_name == "POST") lines.emplace_back("Content-Type: application/xml");
    lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
    curl_slist* headers = nullptr;
    for (const std::string& line : lines) {
      if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.code != CURLE_OK) {
      r.error = std::string(curl_easy_strerror(r.code)) + (error_buffer[0] ? std::string(": ") + error_buffer : "");
    } else if (!r.Ok()) {
      const std::string code = TagValue(r.body, "Code");
      r.error = "HTTP " + std::to_string(r.status) + (code.empty() ? "" : " " + code);
    }
    return r;
  }

  // `send` tried again after a transient failure, with a doubling pause.
  template <class F>
  Response Retried(F&& send) const {
    Response r = send();
    std::chrono::milliseconds pause{250};
    for (unsigned attempt = 0; attempt < options_.retries && r.Transient(); ++attempt) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
      r = send();
    }
    return r;
  }

  PutOutcome PutSingle(const std::string& key, int fd, std::uint64_t length, bool create_only, std::string& error) {
    const std::string sha = Sha256OfRange(fd, 0, length);
    if (sha.empty() && length > 0) {
      error = "cannot read the temporary file";
      return PutOutcome::Unavailable;
    }
    std::vector<std::string> headers;
    if (create_only) headers.emplace_back("If-None-Match: *");
    const Response r = Retried([&] {
      RangeBody body{fd, 0, length, 0};
      return Send("PUT", key, "", headers, &body, nullptr, sha.empty() ? Sha256Hex("") : sha);
    });
    if (r.Ok()) return PutOutcome::Stored;
    if (create_only && r.status == 412) return PutOutcome::Exists;
    error = "PUT " + key + ": " + r.error;
    return PutOutcome::Unavailable;
  }

  PutOutcome PutMultipart(const std::string& key, int fd, std::uint64_t length, bool create_only, std::string& error) {
    if (create_only) {
      // A multipart upload cannot be made conditional here: the key is
      // checked before, and an object that appears meanwhile is replaced.
      bool exists = false;
      if (Exists(key, exists, error) != PutOutcome::Stored) return PutOutcome::Unavailable;
      if (exists) return PutOutcome::Exists;
    }
    const Response started = Retried([&] { return Send("POST", key, "uploads=", {}, nullptr, nullptr); });
    const std::string upload_id = TagValue(started.body, "UploadId");
    if (!started.Ok() || upload_id.empty()) {
      // An upload the store made but whose answer was lost cannot be told
      // here; it is the store's lifecycle rule that removes such a one.
      error =
          "initiating the multipart upload of " + key + ": " + (started.error.empty() ? "no UploadId" : started.error);
      return PutOutcome::Unavailable;
    }
    const std::string id_query = "uploadId=" + EncodeKey(upload_id);
    const std::uint64_t part_size = PartSize(length);
    const std::uint64_t parts = (length + part_size - 1) / part_size;
    std::vector<std::string> etags(parts);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string part_error;
    auto worker = [&] {
      for (;;) {
        if (failed.load()) return;
        const std::uint64_t i = next.fetch_add(1);
        if (i >= parts) return;
        const std::uint64_t offset = i * part_size;
        const std::uint64_t size = std::min(part_size, length - offset);
        const std::string sha = Sha256OfRange(fd, offset, size);
        const std::string query = "partNumber=" + std::to_string(i + 1) + "&" + id_query;
        Response r;
        if (sha.empty()) {
          r.code = CURLE_READ_ERROR;
          r.error = "cannot read the temporary file";
        } else {
          r = Retried([&] {
            RangeBody body{fd, offset, size, 0};
            return Send("PUT", key, query, {}, &body, nullptr, sha);
          });
        }
        if (!r.Ok() || r.etag.empty()) {
          std::lock_guard<std::mutex> lock(error_mutex);
          if (!failed.exchange(true)) part_error = "part " + std::to_string(i + 1) + " of " + key + ": " + r.error;
          return;
        }
        etags[i] = r.etag;
      }
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<std::uint64_t>(std::max(options_.parallel_parts, 1u), parts));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    if (!failed) {
      std::string xml = "<CompleteMultipartUpload>";
      for (std::uint64_t i = 0; i < parts; ++i) {
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
      }
      xml += "</CompleteMultipartUpload>";
      const Response done = Retried([&] { return Send("POST", key, id_query, {}, nullptr, &xml); });
      // The store may answer 200 and tell of a failure in the body.
      if (done.Ok() && done.body.find("<Error>") == std::string::npos) return PutOutcome::Stored;
      part_error = "completing the multipart upload of " + key + ": " + (done.error.empty() ? "an error" : done.error);
    }
    error = part_error;
    Abort(key, id_query);
    return PutOutcome::Unavailable;
  }

  // Aborts a multipart upload, so its parts go; one the store cannot take
  // now is kept and tried again in the background.
  void Abort(const std::string& key, const std::string& id_query) {
    const Response r = Retried([&] { return Send("DELETE", key, id_query, {}, nullptr, nullptr); });
    if (r.Ok() || r.status == 404) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_aborts_.emplace_back(key, id_query);
    }
    wake_.notify_all();
  }

  // The multipart uploads under the prefix begun more than --s3-abort-stale
  // seconds ago are aborted: those of a host that was killed or lost the
  // store's answer. Uploads of the other hosts on the prefix are younger.
  void AbortStale() {
    if (options_.abort_stale == 0) return;
    std::string prefix;  // a query value: '/' encoded too
    for (const char ch : EncodeKey(prefix_)) prefix += ch == '/' ? std::string("%2F") : std::string(1, ch);
    const Response r = Send("GET", "", "prefix=" + prefix + "&uploads=", {}, nullptr, nullptr);
    if (!r.Ok()) return;
    const std::time_t now = std::time(nullptr);
    for (std::size_t at = r.body.find("<Upload>"); at != std::string::npos; at = r.body.find("<Upload>", at + 1)) {
      const std::size_t end = r.body.find("</Upload>", at);
      if (end == std::string::npos) break;
      const std::string upload = r.body.substr(at, end - at);
      const std::string key = XmlText(TagValue(upload, "Key"));
      const std::string id = XmlText(TagValue(upload, "UploadId"));
      std::tm initiated{};
      if (key.empty() || id.empty() ||
          !strptime(TagValue(upload, "Initiated").c_str(), "%Y-%m-%dT%H:%M:%S", &initiated))
        continue;
      if (now - timegm(&initiated) < static_cast<std::time_t>(options_.abort_stale)) continue;
      Send("DELETE", key, "uploadId=" + EncodeKey(id), {}, nullptr, nullptr);
    }
  }

  void RetryAborts() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_sweep = std::chrono::steady_clock::now();
    while (!stopping_) {
      if (std::chrono::steady_clock::now() >= next_sweep) {
        next_sweep = std::chrono::steady_clock::now() + kStaleSweepEvery;
        lock.unlock();
        AbortStale();
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, kAbortRetryEvery, [&] { return stopping_; });
      if (stopping_ || pending_aborts_.empty()) continue;
      std::vector<std::pair<std::string, std::string>> work;
      work.swap(pending_aborts_);
      lock.unlock();
      std::vector<std::pair<std::string, std::string>> left;
      for (auto& [key, id_query] : work) {
        const Response r = Send("DELETE", key, id_query, {}, nullptr, nullptr);
        if (!r.Ok() && r.status != 404) left.emplace_back(std::move(key), std::move(id_query));
      }
      lock.lock();
      for (auto& item : left) pending_aborts_.push_back(std::move(item));
    }
  }

  StoreOptions options_;
  std::string bucket_;
  std::string prefix_;
  Credentials credentials_;
  std::string sigv4_;
  const std::string empty_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::pair<std::string, std::string>> pending_aborts_;
  std::thread aborter_;  // last: started once the rest is made
};

}  // namespace

std::string EncodeKey(const std::string& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

void AddStoreOptions(CLI::App& serve, StoreOptions& options) {
  serve.add_option("--store", options.store,
                   "Save the form's files to an S3-compatible object store, s3://BUCKET/PREFIX, instead of --up-to");
  serve.add_option("--s3-endpoint", options.endpoint,
                   "The store's address, http(s)://HOST:PORT (path-style); default https://s3.REGION.amazonaws.com");
  serve.add_option("--s3-region", options.region, "The region requests are signed for")->capture_default_str();
  serve.add_option("--s3-credentials-file", options.credentials_file,
                   "A file with aws_access_key_id = ... and aws_secret_access_key = ... (default: the "
                   "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables)");
  serve
      .add_option("--s3-part-size", options.part_size,
                  "Files larger than this many bytes go as multipart uploads in parts of this size (at least 5 MiB)")
      ->capture_default_str();
  serve.add_option("--s3-parallel-parts", options.parallel_parts, "Parts of one file sent at once (1: one by one)")
      ->capture_default_str();
  serve
      .add_option("--s3-timeout", options.timeout,
                  "Seconds to connect to the store, and that a transfer may stall, before a request is tried again")
      ->capture_default_str();
  serve
      .add_option("--s3-abort-stale", options.abort_stale,
                  "Abort multipart uploads under the prefix begun more than this many seconds ago, at start and "
                  "every 10 minutes (those of a killed host; 0: never)")
      ->capture_default_str();
  serve
      .add_option("--s3-retries", options.retries,
                  "Times a failed store request is tried again (pauses double from 0.25 s)")
      ->capture_default_str();
}

std::shared_ptr<ObjectStore> MakeStore(const StoreOptions& options) {
  if (options.store.empty()) return nullptr;
  constexpr std::string_view scheme = "s3://";
  if (!options.store.starts_with(scheme)) throw std::invalid_argument("--store takes s3://BUCKET/PREFIX");
  const std::string rest = options.store.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (bucket.size() < 3 || bucket.size() > 63 ||
      bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    throw std::invalid_argument("--store: '" + bucket + "' is not a bucket name (3-63 of a-z 0-9 . -)");
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  StoreOptions settings = options;
  if (settings.endpoint.empty()) settings.endpoint = "https://s3." + settings.region + ".amazonaws.com";
  while (!settings.endpoint.empty() && settings.endpoint.back() == '/') settings.endpoint.pop_back();
  if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://"))
    throw std::invalid_argument("--s3-endpoint takes http://HOST:PORT or https://HOST:PORT");
  if (settings.part_size < kMinPartSize) throw std::invalid_argument("--s3-part-size is at least 5242880 bytes");
  if (settings.parallel_parts == 0 || settings.parallel_parts > 64)
    throw std::invalid_argument("--s3-parallel-parts is from 1 to 64");
  if (settings.timeout == 0) throw std::invalid_argument("--s3-timeout is at least 1 second");
  Credentials credentials = ReadCredentials(settings.credentials_file);
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) throw std::invalid_argument("libcurl did not start");
  return std::make_shared<S3Store>(settings, bucket, prefix, std::move(credentials));
}

}  // namespace pallun::host::store
