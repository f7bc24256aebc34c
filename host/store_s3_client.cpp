// The requests of the S3 client: libcurl signs each with AWS Signature
// Version 4 (CURLOPT_AWS_SIGV4); the payload's SHA-256 is computed here with
// OpenSSL and sent as x-amz-content-sha256, which the signature covers.
// Bodies are read from their files with pread, so a file of any size costs a
// buffer per transfer, and a retry reads its range again.
#include "host/store_s3_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "host/store_s3.h"

namespace pallun::host::store {

namespace {

// Only hashing reads through this buffer; a send fills the buffer libcurl hands to ReadRange
// instead.
constexpr std::size_t kReadBuffer = 256 * 1024;
// S3's largest object copied in one request.
constexpr std::uint64_t kLargestCopy = 5ull << 30;
// Objects above kLargestCopy are copied in ranges of 1 GiB: 5 GiB plus one byte takes six parts,
// the last of a single byte.
constexpr std::uint64_t kCopyPart = 1ull << 30;

// Lowercase hex, two digits a byte with the high half first: 0xAF gives "af". Signature Version 4
// expects the payload hash in this form.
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

// The SHA-256 of `length` bytes of the file from `offset`, or empty when it
// cannot be read.
std::string Sha256OfRange(int fd, std::uint64_t offset, std::uint64_t length) {
  // The context is freed on each of the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(kReadBuffer);
  // pread may give fewer bytes than asked, so offset and length move by what really came. It
  // leaves the descriptor's own position alone, so several transfers can read one open file at
  // once.
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    // Zero means the file ends before the range does. That counts as unreadable, because a hash of
    // fewer bytes than announced would not match the request.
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

// A body of `length` bytes of the file from `offset`, its SHA-256 taken
// (the signature needs it before the first byte goes); nothing when the
// file cannot be read.
std::optional<Body> RangeBody(int fd, std::uint64_t offset, std::uint64_t length) {
  Body body;
  body.fd = fd;
  body.offset = offset;
  body.length = length;
  body.sha256 = Sha256OfRange(fd, offset, length);
  // An empty range is no failure: it sends no bytes, and Send works out the hash of an empty body
  // itself if none is given.
  if (body.sha256.empty() && length > 0) return std::nullopt;
  return body;
}

// How far one send has come in its range. Send makes a new one for each attempt, so a retry starts
// again with `sent` at 0.
struct RangeReader {
  int fd = -1;
  std::uint64_t offset = 0, length = 0, sent = 0;
};

// libcurl's read callback: it fills `out` with the next bytes of the range and returns their
// number, where 0 tells libcurl that the body is complete.
std::size_t ReadRange(char* out, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<RangeReader*>(user);
  const std::uint64_t left = body->length - body->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  const ssize_t got = ::pread(body->fd, out, want, static_cast<off_t>(body->offset + body->sent));
  // The length and the hash are already announced, so a file that has become shorter since it was
  // hashed cannot be sent. Returning 0 here would look like a regular end; the abort code makes
  // curl_easy_perform fail.
  if (got <= 0) return CURL_READFUNC_ABORT;
  body->sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// What Collect needs for one request. Both pointers are borrowed from Send's frame and caller; a
// null sink means that the body is kept in the response.
struct Receiver {
  Response* response;
  const Sink* sink;
};

// libcurl's write callback. It relies on CollectHeader having set the status before the first body
// byte. A return value other than the number of bytes given makes libcurl fail the transfer, which
// is how a sink that returns false stops a download.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* to = static_cast<Receiver*>(user);
  // A streamed body goes to its sink while the answer is a success; an
  // error's body is a short XML document, and any body is cut at 1 MiB.
  if (to->sink && to->response->status >= 200 && to->response->status < 300)
    return (*to->sink)(data, size * count) ? size * count : 0;
  // The limit is tested before the append, so the body can pass 1 MiB by the last block. Later
  // blocks are dropped but still reported as taken, so that the transfer ends normally.
  if (to->response->body.size() < (1u << 20)) to->response->body.append(data, size * count);
  return size * count;
}

// libcurl calls this once for each header line, the status line included. The values are kept as
// the store sent them, so an ETag keeps its quotes.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue): its status, for the body's sink.
    const std::size_t space = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, and the three characters from 9 are "200".
    // "HTTP/2 200" works the same way, as only the space is searched for.
    if (space != std::string_view::npos) r->status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, and HTTP/2 sends them in lower case, so they are compared
  // in lower case.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // libcurl passes the line with its CRLF, which must not become part of the value.
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (name == "etag") r->etag = std::string(value);
  if (name == "content-length") r->content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
  if (name == "content-range") r->content_range = std::string(value);
  if (name == "last-modified") r->last_modified = std::string(value);
  if (name == "content-type") r->content_type = std::string(value);
  return size * count;
}

}  // namespace

// The last member is the signing scope in libcurl's form provider:provider:region:service, for
// example "aws:amz:us-east-1:s3". The region must be the one the store expects, or it refuses the
// signature.
S3Client::S3Client(const StoreOptions& options, std::string bucket, std::string access_key, std::string secret_key)
    : options_(options),
      bucket_(std::move(bucket)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      sigv4_("aws:amz:" + options.region + ":s3") {}

// Path-style address: endpoint, bucket, then the encoded key. An empty key addresses the bucket
// itself, as the listings do. The query is added as it is, so callers encode its values and write
// the parameters in alphabetical order, the order of the signature's canonical query.
std::string S3Client::Url(const std::string& key, const std::string& query) const {
  std::string url = options_.endpoint + "/" + bucket_;
  if (!key.empty()) url += "/" + EncodeKey(key);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Makes one attempt with a handle of its own and shares nothing that changes with other calls. The
// method and the kind of body choose the libcurl options, then the payload hash joins the headers,
// and the answer arrives through Collect and CollectHeader. A failure is told in the returned
// response: `code` for the transport, `status` and `error` for the store's answer.
Response S3Client::Send(const std::string& method, const std::string& key, const std::string& query,
                        const std::vector<std::string>& extra_headers, const Body& body, const Sink* sink) const {
  Response r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.code = CURLE_FAILED_INIT;
    r.error = "libcurl did not start a request";
    return r;
  }
  CURL* c = curl.get();
  const std::string url = Url(key, query);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with requests running
  // on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, access_key_.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, secret_key_.c_str());
  // A store that does not connect, or stalls a transfer, fails this
  // request only; it is tried again as a transient failure.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeout));
  // Fewer than 1 byte a second over the whole timeout counts as stalled. A slow but moving
  // transfer has no total time limit, so large files can take as long as they need.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeout));
  Receiver receiver{&r, sink};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

  std::string sha = body.sha256;
  RangeReader range{body.fd, body.offset, body.length, 0};
  // A PUT without text sends a file range or, without a descriptor, an empty body, which is how
  // Copy sends its requests.
  if (method == "PUT" && !body.text) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadRange);
    curl_easy_setopt(c, CURLOPT_READDATA, &range);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.fd >= 0 ? body.length : 0));
    // RangeBody has usually taken the hash already, and Retried passes the same body each time, so
    // the file is not hashed again for each attempt.
    if (sha.empty() && body.fd >= 0) sha = Sha256OfRange(body.fd, body.offset, body.length);
    if (sha.empty() && body.fd >= 0 && body.length > 0) {
      r.code = CURLE_READ_ERROR;
      r.error = "cannot read the file to send";
      return r;
    }
  } else if (body.text) {
    // libcurl keeps this pointer and does not copy the text, so the caller's string must live
    // until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.text->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text->size()));
    // Setting the post fields turns the request into a POST; this changes only the method word, so
    // PutText sends its text as a PUT.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    sha = Sha256Hex(*body.text);
  } else if (method == "POST") {
    // The explicit empty body of size 0 is needed: with no fields set, libcurl would ask a read
    // callback for the data, by default from standard input.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method == "HEAD") {
    // HEAD needs this option and not just a custom method word, or libcurl would wait for the body
    // that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Requests without a body are signed too, with the hash of zero bytes.
  if (sha.empty()) sha = Sha256Hex("");

  std::vector<std::string> lines{"x-amz-content-sha256: " + sha};
  // No empty headers (such as "Expect:" to suppress 100-continue): the
  // signature would cover them and the store computes it without.
  if (method == "POST") lines.emplace_back("Content-Type: application/xml");
  lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
  curl_slist* headers = nullptr;
  for (const std::string& line : lines) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  }
  // libcurl does not copy the list, so it has to outlive the request; the owner frees it on
  // return.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(c);
  r.code = static_cast<int>(code);
  // The status stays 0 when no answer came, so the transport's code has to be looked at as well.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (code != CURLE_OK) {
    r.error = std::string(curl_easy_strerror(code)) + (error_buffer[0] ? std::string(": ") + error_buffer : "");
  } else if (!r.Ok()) {
    // S3 names the reason in the XML body, which gives a line such as "HTTP 403 AccessDenied". A
    // HEAD has no body, so only the number is told.
    const std::string error_code = TagValue(r.body, "Code");
    r.error = "HTTP " + std::to_string(r.status) + (error_code.empty() ? "" : " " + error_code);
  }
  return r;
}

// Sends once and then up to `retries` times more while the failure is transient, doubling the
// pause. With 3 retries that is four attempts with pauses of 250, 500 and 1000 ms, during which
// the calling thread sleeps. It takes no sink, since a streamed body already partly handed on
// could not be taken back.
Response S3Client::Retried(const std::string& method, const std::string& key, const std::string& query,
                           const std::vector<std::string>& headers, const Body& body) const {
  Response r = Send(method, key, query, headers, body);
  std::chrono::milliseconds pause{250};
  for (unsigned attempt = 0; attempt < options_.retries && r.Transient(); ++attempt) {
    std::this_thread::sleep_for(pause);
    pause *= 2;
    r = Send(method, key, query, headers, body);
  }
  return r;
}

// `condition` is a whole header line, or empty for an unconditional put. The body only points at
// `text`, which is enough because the retries finish before this returns.
Response S3Client::PutText(const std::string& key, const std::string& text, const std::string& condition) const {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!condition.empty()) headers.push_back(condition);
  Body body;
  body.text = &text;
  return Retried("PUT", key, "", headers, body);
}

// The range is hashed once before the first attempt. An unreadable file is answered as a read
// error without any request to the store.
Response S3Client::PutRange(const std::string& key, int fd, std::uint64_t offset, std::uint64_t length,
                            const std::vector<std::string>& headers) const {
  const auto body = RangeBody(fd, offset, length);
  if (!body) {
    Response r;
    r.code = CURLE_READ_ERROR;
    r.error = "cannot read the file to send";
    return r;
  }
  return Retried("PUT", key, "", headers, *body);
}

std::string S3Client::Initiate(const std::string& key, std::string& error) const {
  // The sub-resource is written "uploads=" with its equals sign, as the signature's canonical
  // query has it even for an empty value.
  const Response r = Retried("POST", key, "uploads=", {}, {});
  std::string id = TagValue(r.body, "UploadId");
  if (!r.Ok() || id.empty()) {
    // An upload the store made but whose answer was lost cannot be told
    // here; the sweep of stale uploads removes such a one.
    error = "initiating the multipart upload of " + key + ": " + (r.error.empty() ? "no UploadId" : r.error);
    return {};
  }
  // The id is decoded from XML here, because the later calls encode it anew for their queries.
  return XmlText(id);
}

// Returns the part's ETag, which the caller must keep for Complete, or empty with `error` set. A
// failed part leaves the upload open; ending it with Abort is up to the caller.
std::string S3Client::UploadPart(const std::string& key, const std::string& upload_id, std::uint64_t number, int fd,
                                 std::uint64_t offset, std::uint64_t length, std::string& error) const {
  const auto body = RangeBody(fd, offset, length);
  if (!body) {
    error = "cannot read the file to send";
    return {};
  }
  const std::string query = "partNumber=" + std::to_string(number) + "&uploadId=" + EncodeQueryValue(upload_id);
  const Response r = Retried("PUT", key, query, {}, *body);
  if (!r.Ok() || r.etag.empty()) {
    error = "part " + std::to_string(number) + " of " + key + ": " + (r.error.empty() ? "no ETag" : r.error);
    return {};
  }
  return r.etag;
}

// Part numbers come from the positions: etags[0] is part 1. The list must therefore hold every
// part in order, without gaps. A failure does not abort the upload.
bool S3Client::Complete(const std::string& key, const std::string& upload_id, const std::vector<std::string>& etags,
                        std::string& error) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  Body body;
  body.text = &xml;
  const Response r = Retried("POST", key, "uploadId=" + EncodeQueryValue(upload_id), {}, body);
  // The store may answer 200 and tell of a failure in the body.
  if (r.Ok() && r.body.find("<Error>") == std::string::npos) return true;
  error = "completing the multipart upload of " + key + ": " + (r.error.empty() ? "an error" : r.error);
  return false;
}

bool S3Client::Abort(const std::string& key, const std::string& upload_id) const {
  const Response r = Retried("DELETE", key, "uploadId=" + EncodeQueryValue(upload_id), {}, {});
  // A 404 means that the upload is already gone, for instance when an earlier attempt took effect
  // but its answer was lost, so it counts as done.
  return r.Ok() || r.status == 404;
}

// The store copies the bytes itself, and none pass through this host. Up to 5 GiB one request does
// it; above that a multipart upload is filled from ranges of the source, and it is aborted if a
// part or the completion fails.
bool S3Client::Copy(const std::string& from, const std::string& to, std::uint64_t size, std::string& error) const {
  const std::string source = "x-amz-copy-source: /" + bucket_ + "/" + EncodeKey(from);
  if (size <= kLargestCopy) {
    const Response r = Retried("PUT", to, "", {source}, {});
    // As with Complete, a copy can answer 200 and still carry an error in its body.
    if (r.Ok() && r.body.find("<Error>") == std::string::npos) return true;
    error = "copying " + from + " to " + to + ": " + (r.error.empty() ? "an error" : r.error);
    return false;
  }
  const std::string id = Initiate(to, error);
  if (id.empty()) return false;
  std::vector<std::string> etags;
  for (std::uint64_t at = 0; at < size; at += kCopyPart) {
    // The range's end is inclusive, hence the minus one: the first part is bytes=0-1073741823. The
    // last part ends at size - 1.
    const std::uint64_t last = std::min(size, at + kCopyPart) - 1;
    const std::string range = "x-amz-copy-source-range: bytes=" + std::to_string(at) + "-" + std::to_string(last);
    const std::string query = "partNumber=" + std::to_string(etags.size() + 1) + "&uploadId=" + EncodeQueryValue(id);
    const Response r = Retried("PUT", to, query, {source, range}, {});
    // A copied part gives its ETag in the XML body and not in a header, often with its quotes as
    // &quot;. A 200 that carries an error has no ETag and so fails the test below.
    std::string etag = XmlText(TagValue(r.body, "ETag"));
    if (!r.Ok() || etag.empty()) {
      error = "copying a part of " + from + ": " + (r.error.empty() ? "no ETag" : r.error);
      Abort(to, id);
      return false;
    }
    etags.push_back(std::move(etag));
  }
  if (Complete(to, id, etags, error)) return true;
  Abort(to, id);
  return false;
}

// Follows the continuation tokens until the last page. If a page fails, nothing is returned, so a
// caller cannot take a partial list for the whole. Each page is asked for once, without Retried.
std::optional<std::vector<S3Client::Listed>> S3Client::ListObjects(const std::string& prefix) const {
  std::vector<Listed> out;
  std::string token;
  for (;;) {
    std::string query;
    // The token goes first to keep the parameters in alphabetical order for the signature.
    if (!token.empty()) query.append("continuation-token=").append(EncodeQueryValue(token)).append("&");
    query.append("list-type=2&prefix=").append(EncodeQueryValue(prefix));
    const Response r = Send("GET", "", query, {}, {});
    if (!r.Ok()) return std::nullopt;
    for (std::size_t at = r.body.find("<Contents>"); at != std::string::npos; at = r.body.find("<Contents>", at + 1)) {
      const std::size_t end = r.body.find("</Contents>", at);
      if (end == std::string::npos) break;
      const std::string item = r.body.substr(at, end - at);
      // The second field is the upload id, which a finished object does not have.
      out.push_back({XmlText(TagValue(item, "Key")),
                     {},
                     TagValue(item, "LastModified"),
                     std::strtoull(TagValue(item, "Size").c_str(), nullptr, 10)});
    }
    if (TagValue(r.body, "IsTruncated") != "true") return out;
    token = XmlText(TagValue(r.body, "NextContinuationToken"));
    // Without a token the next request would ask for the first page again, and the loop would not
    // end.
    if (token.empty()) return out;
  }
}

// Lists uploads that were started but neither completed nor aborted. Each entry has the key and
// upload id that Abort takes, and the start time in the text form ParseS3Time reads; the size is
// set to 0.
std::optional<std::vector<S3Client::Listed>> S3Client::ListUploads(const std::string& prefix) const {
  const Response r = Send("GET", "", "prefix=" + EncodeQueryValue(prefix) + "&uploads=", {}, {});
  if (!r.Ok()) return std::nullopt;
  std::vector<Listed> out;
  for (std::size_t at = r.body.find("<Upload>"); at != std::string::npos; at = r.body.find("<Upload>", at + 1)) {
    const std::size_t end = r.body.find("</Upload>", at);
    if (end == std::string::npos) break;
    const std::string item = r.body.substr(at, end - at);
    out.push_back(
        {XmlText(TagValue(item, "Key")), XmlText(TagValue(item, "UploadId")), TagValue(item, "Initiated"), 0});
  }
  return out;
}

// The raw text of the first element with exactly this tag and no attributes: "Code" in
// "<Code>NoSuchKey</Code>" gives "NoSuchKey". A missing element and an empty one both give an
// empty string. Entities are left as they are, so callers pass free text through XmlText.
std::string TagValue(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string::npos) return {};
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return xml.substr(start + open.size(), end - start - open.size());
}

// Decodes the five named entities in a single pass, so that decoded text is not decoded again:
// "&amp;lt;" becomes "&lt;" and not "<".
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
        // One less than the entity's length, as the loop's own step adds the last one.
        i += name.size() - 1;
        known = true;
        break;
      }
    }
    // An ampersand that starts none of the five is kept, so "&#13;" passes through unchanged.
    if (!known) out += '&';
  }
  return out;
}

std::string EncodeQueryValue(const std::string& value) {
  std::string out;
  // EncodeKey leaves '/' as it is, but a query value must have it encoded. A '%' in the value is
  // already "%25" by now, so nothing is encoded twice: "a/b c" becomes "a%2Fb%20c".
  for (const char ch : EncodeKey(value)) out += ch == '/' ? std::string("%2F") : std::string(1, ch);
  return out;
}

// Seconds since 1970, or -1 for text that does not parse. Parsing stops after the seconds, so a
// fraction and the "Z" are ignored: "1970-01-02T00:00:00.000Z" gives 86400.
std::int64_t ParseS3Time(const std::string& text) {
  std::tm time{};
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &time)) return -1;
  // timegm reads the fields as UTC, which S3 times are; mktime would shift them by the host's time
  // zone.
  return static_cast<std::int64_t>(timegm(&time));
}

}  // namespace pallun::host::store
