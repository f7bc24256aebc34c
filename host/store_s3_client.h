// The requests of the S3 client of `pallun serve --store`, one signed
// request each (libcurl's AWS Signature Version 4), tried again after a
// transient failure: the object store of the form road's files
// (store_s3.cpp) and of the resumable road's uploads (tus_remote.cpp) are
// both built on them. Thread-safe: each request has a handle of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallun::host::store {

struct StoreOptions;

// What one request came back with.
struct Response {
  int code = 0;  // the CURLcode; 0: the store answered
  long status = 0;
  std::string body;  // a short body (XML, a state object); a streamed GET leaves it empty
  std::string etag;  // the ETag header as sent, quotes and all
  std::uint64_t content_length = 0;
  std::string content_range, last_modified, content_type;
  std::string error;  // a line for the log when not Ok
  bool Ok() const { return code == 0 && status >= 200 && status < 300; }
  // Worth another try: no answer, a server error, or a slow-down.
  bool Transient() const { return code != 0 || status >= 500 || status == 429 || status == 408; }
};

// A request's body: nothing, a text, or a byte range of a file (read with
// pread, so a retry reads it again).
struct Body {
  const std::string* text = nullptr;
  int fd = -1;
  std::uint64_t offset = 0, length = 0;
  std::string sha256;  // of the range; computed when empty
};

// Receives a streamed GET's body piece by piece; false stops the transfer.
using Sink = std::function<bool(const char* data, std::size_t size)>;

class S3Client {
 public:
  S3Client(const StoreOptions& options, std::string bucket, std::string access_key, std::string secret_key);

  // One request. `sink` takes a GET's body instead of Response::body.
  Response Send(const std::string& method, const std::string& key, const std::string& query,
                const std::vector<std::string>& headers, const Body& body, const Sink* sink = nullptr) const;
  // Send, tried again after a transient failure with a doubling pause.
  Response Retried(const std::string& method, const std::string& key, const std::string& query,
                   const std::vector<std::string>& headers, const Body& body) const;

  // The common requests.
  Response Get(const std::string& key) const { return Retried("GET", key, "", {}, {}); }
  Response Head(const std::string& key) const { return Retried("HEAD", key, "", {}, {}); }
  Response Delete(const std::string& key) const { return Retried("DELETE", key, "", {}, {}); }
  // A PUT of a text; `condition` is a header line such as "If-Match: ..."
  // or "If-None-Match: *" (empty: none).
  Response PutText(const std::string& key, const std::string& text, const std::string& condition) const;
  Response PutRange(const std::string& key, int fd, std::uint64_t offset, std::uint64_t length,
                    const std::vector<std::string>& headers) const;
  // A multipart upload's id, or empty (`error` says why).
  std::string Initiate(const std::string& key, std::string& error) const;
  // The ETag of the part, or empty.
  std::string UploadPart(const std::string& key, const std::string& upload_id, std::uint64_t number, int fd,
                         std::uint64_t offset, std::uint64_t length, std::string& error) const;
  bool Complete(const std::string& key, const std::string& upload_id, const std::vector<std::string>& etags,
                std::string& error) const;
  // True when the upload is gone (aborted now, or before).
  bool Abort(const std::string& key, const std::string& upload_id) const;
  // A server-side copy of an object within the bucket (parts of 1 GiB
  // above 5 GiB, S3's largest single copy).
  bool Copy(const std::string& from, const std::string& to, std::uint64_t size, std::string& error) const;

  struct Listed {
    std::string key, upload_id, time;  // time: LastModified or Initiated, as the store writes it
    std::uint64_t size = 0;
  };
  // The objects under a prefix (all pages), or nothing when the store did not answer.
  std::optional<std::vector<Listed>> ListObjects(const std::string& prefix) const;
  // The multipart uploads in progress under a prefix.
  std::optional<std::vector<Listed>> ListUploads(const std::string& prefix) const;

  const StoreOptions& options() const { return options_; }

 private:
  std::string Url(const std::string& key, const std::string& query) const;

  const StoreOptions& options_;
  std::string bucket_;
  std::string access_key_, secret_key_;
  std::string sigv4_;
};

// XML helpers of the answers: the text of the first element of a tag, and
// the text with the five predefined entities decoded.
std::string TagValue(const std::string& xml, const std::string& tag);
std::string XmlText(const std::string& xml);
// A value of a query: EncodeKey with '/' encoded too.
std::string EncodeQueryValue(const std::string& value);
// Seconds since the epoch of an S3 time (2024-01-02T03:04:05.000Z), or -1.
std::int64_t ParseS3Time(const std::string& text);

}  // namespace pallun::host::store
