// The files API (--files-api) on the object store (--store): GET /files
// lists the objects under the store's prefix (its own folders, such as the
// resumable road's .resumable/, and dot names left out), GET /files/NAME
// streams an object through the host, DELETE /files/NAME removes one.
//
// A download goes through the host rather than as a redirect to a presigned
// URL: the store is often on an address only the hosts reach (as in
// examples/nginx-several-hosts.conf), the answer keeps the host's own
// headers (ETag, Range, attachment, the security headers), and the store's
// credentials and address stay with the hosts. The object is read in
// ranges of 1 MiB, one signed GET each, as the connection writes it: one
// piece is held per download, and a piece whose ETag is not the first one's
// (the object was replaced meanwhile) fails the answer.
#include <algorithm>

#include "component/names.h"
#include "host/serve_files.h"
#include "host/serve_impl.h"
#include "host/store_s3.h"
#include "host/store_s3_client.h"

namespace pallun::host::serve {

namespace {

constexpr std::uint64_t kStorePiece = 1 << 20;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

class StorePieces final : public PageStream {
 public:
  StorePieces(const store::S3Client& client, std::string key, std::string etag, std::uint64_t from,
              std::uint64_t length)
      : client_(client), key_(std::move(key)), etag_(std::move(etag)), at_(from), left_(length) {}
  bool Next(std::string& piece) override {
    if (left_ == 0) return false;
    const std::uint64_t size = std::min(left_, kStorePiece);
    piece.clear();
    const store::Sink sink = [&piece](const char* data, std::size_t n) {
      piece.append(data, n);
      return true;
    };
    const std::string range = "Range: bytes=" + std::to_string(at_) + "-" + std::to_string(at_ + size - 1);
    const store::Response r = client_.Send("GET", key_, "", {range}, {}, &sink);
    if (!r.Ok() || r.etag != etag_ || piece.size() != size)
      throw std::runtime_error("the object " + key_ + " could not be read: " + (r.error.empty() ? "changed" : r.error));
    at_ += size;
    left_ -= size;
    return true;
  }

 private:
  const store::S3Client& client_;
  std::string key_, etag_;
  std::uint64_t at_, left_;
};

// A listed or named key's file name: one component after the prefix, no
// dot name.
bool FileName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::ServeStoreFiles(std::string_view path, std::string_view query, bool del, bool listing) {
  store::ObjectStore& objects = *server_.settings_.store;
  const store::S3Client& client = *objects.client();
  const auto& header = parser_->get();
  if (listing) {
    const char* refusal = nullptr;
    const auto range = ParseListingRange(query, refusal);
    if (!range) return Refuse(400, "bad_request", refusal);
    const std::string prefix = objects.KeyOf("");
    auto listed = client.ListObjects(prefix);
    if (!listed) return Refuse(503, "store_unavailable", "list_failed");
    std::vector<store::S3Client::Listed> entries;
    for (auto& item : *listed) {
      if (item.key.size() > prefix.size() && FileName(item.key.substr(prefix.size()))) entries.push_back(item);
    }
    // Newest first: the store's times are RFC 3339 and sort as text.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.time != b.time ? a.time > b.time : a.key < b.key; });
    // The store keeps no checksum beside an object: listed as null.
    std::vector<ListedFile> files;
    files.reserve(entries.size());
    for (auto& e : entries) files.push_back({e.key.substr(prefix.size()), e.size, std::move(e.time), {}});
    return ServeText(http::status::ok, "application/json; charset=utf-8", ListingPage(files, *range));
  }

  const auto name = PercentDecode(path.substr(7));
  if (!name || !FileName(*name) || !names::UsableName(posix::FromUtf8(*name)))
    return Refuse(404, "not_found", "no_such_file");
  const std::string key = objects.KeyOf(*name);
  const store::Response head = client.Head(key);
  if (head.code == 0 && head.status == 404) return Refuse(404, "not_found", "no_such_file");
  if (!head.Ok()) {
    server_.Log("pallun serve: the object store did not answer for " + key + ": " + head.error);
    return Refuse(503, "store_unavailable", "uploads_unavailable");
  }
  if (del) {
    const store::Response gone = client.Delete(key);
    if (!gone.Ok()) return Refuse(503, "store_unavailable", "not_deleted");
    server_.Log("pallun serve: deleted " + key + " from the object store");
    return Send(MakeResponse(http::status::no_content, PageOutput{"text/plain; charset=utf-8", ""}), false);
  }

  const std::uint64_t size = head.content_length;
  auto answer = std::make_shared<http::response<http::empty_body>>(http::status::ok, request_.version);
  SetHeaders(*answer, "application/octet-stream");
  answer->set(http::field::etag, head.etag);
  answer->set(http::field::accept_ranges, "bytes");
  answer->set(http::field::content_disposition, ContentDisposition(*name));
  if (!head.last_modified.empty()) answer->set(http::field::last_modified, head.last_modified);
  const ByteRange part = ChoosePart(*answer, size, head.etag, View(header[http::field::if_none_match]),
                                    View(header[http::field::range]), View(header[http::field::if_range]));
  if (answer->result() != http::status::not_modified) answer->content_length(part.length);
  // The length is known: the body goes as it is, and the connection may stay open.
  SendHead(answer, std::make_unique<StorePieces>(client, key, head.etag, part.from, request_.head ? 0 : part.length),
           false);
}

}  // namespace pallun::host::serve
