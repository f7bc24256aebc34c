// The object store of the form road's files: one signed PUT for a file up
// to the part size, an S3 multipart upload above it, each part signed with
// its own SHA-256 (store_s3_client.cpp). A multipart upload that fails is
// aborted, and an abort the store could not take is tried again in the
// background until it takes.
#include "host/store_s3.h"

#include <curl/curl.h>
#include <fcntl.h>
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

#include "host/store_s3_client.h"

namespace pallun::host::store {

namespace {

// S3's smallest part (but the last) and its most parts per upload.
constexpr std::uint64_t kMinPartSize = 5ull << 20;
constexpr std::uint64_t kMaxParts = 10000;
// How often the aborts the store could not take are tried again.
constexpr std::chrono::seconds kAbortRetryEvery{2};
// How often the multipart uploads left behind are looked for (and at start).
constexpr std::chrono::minutes kStaleSweepEvery{10};

// A file opened for reading, closed with its owner.
class File {
 public:
  // A failed open does not throw: fd() is then negative, and the caller has to check it.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Returns -1 on failure. It leaves the file position at the end, so the uploads name the offset
  // they start from.
  std::int64_t Size() const { return ::lseek(fd_, 0, SEEK_END); }

 private:
  int fd_;
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// A named file settles the matter: if it lacks a key this throws, and the environment is not
// consulted.
Credentials ReadCredentials(const std::string& file) {
  Credentials c;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) throw std::invalid_argument("--s3-credentials-file: cannot read " + file);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t eq = line.find('=');
      // Lines without '=' are passed over, which covers section headers such as [default]. A key
      // given twice keeps its last value, whatever section it stands in.
      if (eq == std::string::npos || line.starts_with('#') || line.starts_with(';')) continue;
      auto trim = [](std::string s) {
        // For a blank string npos makes the first erase clear it, and npos + 1 is 0 in the second,
        // so the result is empty.
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
      };
      std::string key = trim(line.substr(0, eq));
      // Key names match in any case. Going through unsigned char keeps a negative value from
      // reaching tolower.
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
  // A variable that is set but empty counts as missing.
  if (!access || !*access || !secret || !*secret)
    throw std::invalid_argument(
        "--store needs credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or --s3-credentials-file");
  c.access_key = access;
  c.secret_key = secret;
  return c;
}

// Puts run on the caller's thread plus helpers for the parts, while one background thread retries
// aborts and sweeps stale uploads. mutex_ guards stopping_ and pending_aborts_. client_ is used by
// these threads at once without that lock, so it has to allow concurrent calls.
class S3Store final : public ObjectStore {
 public:
  // client_ is built from options_, the store's own copy, so options_ must stay declared before
  // it.
  S3Store(const StoreOptions& options, const std::string& bucket, std::string prefix, const Credentials& credentials)
      : options_(options),
        prefix_(std::move(prefix)),
        client_(options_, bucket, credentials.access_key, credentials.secret_key),
        aborter_([this] { RetryAborts(); }) {}

  ~S3Store() override {
    {
      // The flag changes under the lock so that the background thread cannot miss it between
      // testing it and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a request the thread has under way; the members it uses are destroyed after that.
    // Aborts still queued are dropped.
    aborter_.join();
  }
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  std::string KeyOf(const std::string& name_utf8) const override { return prefix_ + name_utf8; }
  const S3Client* client() const override { return &client_; }

  // Stored means here that the store gave an answer, which is in `exists`; on Unavailable `exists`
  // is left as it was.
  PutOutcome Exists(const std::string& key, bool& exists, std::string& error) override {
    const Response r = client_.Head(key);
    if (r.code == 0 && r.status == 404) {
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
    // With 8 MiB parts, a file of exactly 8 MiB goes as one PUT and one byte more makes it
    // multipart. An empty file also goes as one PUT, so PutMultipart gets at least two parts.
    if (length <= PartSize(length)) return PutSingle(key, file.fd(), length, create_only, error);
    return PutMultipart(key, file.fd(), length, create_only, error);
  }

  PutOutcome CopyObject(const std::string& source, std::uint64_t size, const std::string& key, bool create_only,
                        std::string& error) override {
    if (create_only) {
      // A copy cannot be made conditional on the target: the key is checked
      // before, and an object that appears meanwhile is replaced.
      bool exists = false;
      // When the check itself fails, nothing is copied: an unknown state is not taken for a free
      // key.
      if (Exists(key, exists, error) != PutOutcome::Stored) return PutOutcome::Unavailable;
      if (exists) return PutOutcome::Exists;
    }
    return client_.Copy(source, key, size, error) ? PutOutcome::Stored : PutOutcome::Unavailable;
  }

 private:
  // The part size for a file: the one set, grown so the file takes at most
  // S3's number of parts.
  std::uint64_t PartSize(std::uint64_t length) const {
    // Doubling goes on until fewer than 10000 whole parts fit, which leaves room for a shorter
    // last one. For 60 GiB, 5 MiB parts would make 12288, so the size becomes 10 MiB and the file
    // takes 6144.
    std::uint64_t part = std::max(options_.part_size, kMinPartSize);
    while (length / part >= kMaxParts) part *= 2;
    return part;
  }

  PutOutcome PutSingle(const std::string& key, int fd, std::uint64_t length, bool create_only, std::string& error) {
    std::vector<std::string> headers;
    // The store itself refuses the write if the key exists, so the check and the write are one
    // step, unlike in the multipart and copy paths.
    if (create_only) headers.emplace_back("If-None-Match: *");
    const Response r = client_.PutRange(key, fd, 0, length, headers);
    if (r.Ok()) return PutOutcome::Stored;
    // A 412 means an existing object only if the condition was sent; otherwise it is reported as
    // an error.
    if (create_only && r.status == 412) return PutOutcome::Exists;
    error = "PUT " + key + ": " + r.error;
    return PutOutcome::Unavailable;
  }

  // Once Initiate has given an upload ID, the function returns either after a successful Complete
  // or after Abort, so that parts do not stay behind in the store.
  PutOutcome PutMultipart(const std::string& key, int fd, std::uint64_t length, bool create_only, std::string& error) {
    if (create_only) {
      // A multipart upload cannot be made conditional here: the key is
      // checked before, and an object that appears meanwhile is replaced.
      bool exists = false;
      if (Exists(key, exists, error) != PutOutcome::Stored) return PutOutcome::Unavailable;
      if (exists) return PutOutcome::Exists;
    }
    // An empty ID is the sign of failure; there is no upload to abort yet.
    const std::string upload_id = client_.Initiate(key, error);
    if (upload_id.empty()) return PutOutcome::Unavailable;
    const std::uint64_t part_size = PartSize(length);
    // Rounds up: 12 MiB in parts of 5 MiB makes 3, the last of 2 MiB.
    const std::uint64_t parts = (length + part_size - 1) / part_size;
    // Sized before the threads start; a worker writes just the slots of the parts it took, so no
    // lock is needed.
    std::vector<std::string> etags(parts);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string part_error;
    auto worker = [&] {
      for (;;) {
        // After a failure no further part is begun, but those already being sent run to their end.
        if (failed.load()) return;
        // Hands out each index once, whichever worker asks. The counter may run past `parts`,
        // which the next test catches.
        const std::uint64_t i = next.fetch_add(1);
        if (i >= parts) return;
        const std::uint64_t offset = i * part_size;
        std::string why;
        // Part numbers start at 1 in S3, hence i + 1. For the third part of 12 MiB the offset is
        // 10 MiB and the length min(5, 2) MiB.
        std::string etag =
            client_.UploadPart(key, upload_id, i + 1, fd, offset, std::min(part_size, length - offset), why);
        if (etag.empty()) {
          std::lock_guard<std::mutex> lock(error_mutex);
          // exchange returns the old value, so the first failure alone sets the message that the
          // caller sees.
          if (!failed.exchange(true)) part_error = why;
          return;
        }
        etags[i] = std::move(etag);
      }
    };
    // More threads than parts would find nothing to do: 8 allowed and 3 parts gives 3.
    const unsigned threads =
        static_cast<unsigned>(std::min<std::uint64_t>(std::max(options_.parallel_parts, 1u), parts));
    std::vector<std::thread> pool;
    // Starts from 1 because the calling thread is a worker too; with one thread allowed, none is
    // created.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // The workers use this function's locals, and Complete needs every ETag, so all must have
    // ended before either is touched. It also keeps a part from still being sent while the upload
    // is aborted.
    for (std::thread& t : pool) t.join();
    if (!failed && client_.Complete(key, upload_id, etags, part_error)) return PutOutcome::Stored;
    error = part_error;
    Abort(key, upload_id);
    return PutOutcome::Unavailable;
  }

  // Aborts a multipart upload, so its parts go; one the store cannot take
  // now is kept and tried again in the background.
  void Abort(const std::string& key, const std::string& upload_id) {
    // One try on the caller's thread; the put then returns its failure without waiting for the
    // retries.
    if (client_.Abort(key, upload_id)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_aborts_.emplace_back(key, upload_id);
    }
    wake_.notify_all();
  }

  // The multipart uploads under the prefix begun more than --s3-abort-stale
  // seconds ago are aborted: those of a host that was killed or lost the
  // store's answer. Uploads of the other hosts on the prefix are younger.
  // The resumable road's uploads (under .resumable/) live as long as their
  // uploads do: its own sweep removes them (tus_remote.cpp).
  void AbortStale() {
    if (options_.abort_stale == 0) return;
    const auto uploads = client_.ListUploads(prefix_);
    // A listing that fails skips this sweep; the next one is ten minutes later.
    if (!uploads) return;
    const std::int64_t now = std::time(nullptr);
    const std::string resumable = KeyOf(".resumable/");
    for (const auto& upload : *uploads) {
      // A negative time marks one that could not be read; such an upload is left alone, since its
      // age is unknown.
      const std::int64_t initiated = ParseS3Time(upload.time);
      if (upload.key.empty() || upload.upload_id.empty() || initiated < 0 || upload.key.starts_with(resumable))
        continue;
      // With a limit of 86400 seconds, an upload begun 3600 seconds ago stays, and one begun
      // exactly 86400 seconds ago is aborted.
      if (now - initiated < static_cast<std::int64_t>(options_.abort_stale)) continue;
      // The answer is not looked at: an upload that is still there is listed again by the next
      // sweep.
      client_.Send("DELETE", upload.key, "uploadId=" + EncodeQueryValue(upload.upload_id), {}, {});
    }
  }

  // The body of the background thread. It holds mutex_ except while it talks to the store, so
  // neither a failing put nor the destructor has to wait for a request in order to take the lock.
  void RetryAborts() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Already due, so the first sweep runs at start.
    auto next_sweep = std::chrono::steady_clock::now();
    while (!stopping_) {
      if (std::chrono::steady_clock::now() >= next_sweep) {
        next_sweep = std::chrono::steady_clock::now() + kStaleSweepEvery;
        lock.unlock();
        AbortStale();
        lock.lock();
        // Goes back to the loop's test, because stopping_ may have been set while the lock was
        // released.
        continue;
      }
      // Only stopping_ ends the wait early; a newly queued abort is taken up when the two seconds
      // are over.
      wake_.wait_for(lock, kAbortRetryEvery, [&] { return stopping_; });
      if (stopping_ || pending_aborts_.empty()) continue;
      std::vector<std::pair<std::string, std::string>> work;
      // Takes the whole queue at once, so that new aborts can be queued while these are being
      // sent.
      work.swap(pending_aborts_);
      lock.unlock();
      std::vector<std::pair<std::string, std::string>> left;
      for (auto& [key, upload_id] : work) {
        const Response r = client_.Send("DELETE", key, "uploadId=" + EncodeQueryValue(upload_id), {}, {});
        // A 404 counts as done: the upload no longer exists.
        if (!r.Ok() && r.status != 404) left.emplace_back(std::move(key), std::move(upload_id));
      }
      lock.lock();
      // Added to the queue rather than put in its place, since Abort may have queued others
      // meanwhile.
      for (auto& item : left) pending_aborts_.push_back(std::move(item));
    }
  }

  StoreOptions options_;
  std::string prefix_;
  S3Client client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::pair<std::string, std::string>> pending_aborts_;
  std::thread aborter_;  // last: started once the rest is made
};

}  // namespace

// Slashes stay, so the key keeps its path form; other bytes outside the unreserved set are escaped
// one by one. "a b" becomes "a%20b", and a two-byte UTF-8 letter becomes two escapes.
std::string EncodeKey(const std::string& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : key) {
    // Where char is signed, a byte above 127 would otherwise give a negative index into `digits`.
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

// Binds the options to the fields of `options`, which must therefore outlive the parsing. Ranges
// are checked later, in MakeStore.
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
      .add_option("--s3-tus-lease", options.tus_lease,
                  "Seconds a host holds a resumable upload in the store without writing to it before another "
                  "host may take it over (the upload's state object is updated with a conditional PUT)")
      ->capture_default_str();
  serve
      .add_option("--s3-retries", options.retries,
                  "Times a failed store request is tried again (pauses double from 0.25 s)")
      ->capture_default_str();
}

// Returns null if no store was asked for, and throws std::invalid_argument for a setting it cannot
// use. Defaults are filled in on a copy, so the caller's options stay as given.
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
  // KeyOf simply joins prefix and name, so the slash has to be there. It also keeps a listing
  // under "in/" from matching keys under "inbox/".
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
  if (settings.tus_lease == 0) throw std::invalid_argument("--s3-tus-lease is at least 1 second");
  Credentials credentials = ReadCredentials(settings.credentials_file);
  // Runs once per process and remembers its result, so after a failure later calls throw as well.
  // It has to come before the store is made, whose background thread may send requests at once.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) throw std::invalid_argument("libcurl did not start");
  return std::make_shared<S3Store>(settings, bucket, prefix, credentials);
}

}  // namespace pallun::host::store
