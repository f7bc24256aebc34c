// Reading a request body in `pallun serve`: every byte of a body passes
// through here, from the socket into the memory the upload page reads.
#include <sys/mman.h>

#include <algorithm>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// A body must arrive at this rate on average, after a head start of the read
// timeout: a client that trickles bytes cannot hold a request slot for long.
constexpr std::uint64_t kMinBodyRate = 64 * 1024;  // bytes per second

// A body of a known length is read straight into one buffer of that length,
// up to this much per read.
constexpr std::size_t kBodyReadSize = 4u << 20;

// Bodies from this size up get their buffer from mmap with transparent huge
// pages asked for: far fewer page faults while the body arrives.
constexpr std::size_t kMappedBody = 4u << 20;

// One buffer for a body of a known length, never zero-filled: the reads fill
// it. The shared pointer owns the memory, so the page's views can hold it.
std::shared_ptr<unsigned char> BodyBuffer(std::size_t size) {
  if (size >= kMappedBody) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);
#endif
    return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(p),
                                          [size](unsigned char* q) { ::munmap(q, size); });
  }
  return std::shared_ptr<unsigned char>(new unsigned char[size], std::default_delete<unsigned char[]>());
}

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::StartBody() {
  BodyState& body = request_.body;
  const std::uint64_t max = server_.limits_.max_request;
  if (auto length = parser_->content_length()) body.length = *length;
  if (body.length && *body.length > max) return RefuseTooLarge();
  parser_->body_limit(max);  // a chunked body is stopped when it grows past the limit
  body.started = Clock::now();
  // A body of a known length goes straight into one buffer of that length:
  // no copy out of the connection's buffer, no zero-fill, no regrowth.
  // Chunked bodies, and empty ones, stay with the parser.
  if (body.length && *body.length > 0 && !parser_->chunked() && !parser_->is_done()) {
    try {
      body.direct = BodyBuffer(static_cast<std::size_t>(*body.length));
    } catch (const std::bad_alloc&) {
      server_.Log("pallun serve: no memory for a body of ", std::to_string(*body.length).c_str());
      return Refuse(500, "服务器错误", "没有足够的内存接收这次上传。");
    }
    // What came with the header already is the body's start.
    const std::size_t have = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(*body.length));
    asio::buffer_copy(asio::buffer(body.direct.get(), have), buffer_.data());
    buffer_.consume(have);
    body.direct_filled = have;
  }
  const auto& header = parser_->get();
  if (beast::iequals(header[http::field::expect], "100-continue")) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
      if (ec) {
        self->Finish(kClosed, 0, "client gone");
        return self->Close();
      }
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

// When the body must be complete: the read timeout plus its length at the
// minimum rate (for a chunked body, what has come so far and one more
// second's worth, so never more than for the largest body); once the server
// stops, the read timeout from then at most.
Clock::time_point Connection::BodyDeadline() const {
  const BodyState& body = request_.body;
  const std::uint64_t max = server_.limits_.max_request;
  const std::uint64_t expected = body.length ? *body.length : std::min(max, body.received + kMinBodyRate);
  const auto allowance = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(expected) / static_cast<double>(kMinBodyRate)));
  Clock::time_point deadline = body.started + server_.limits_.read_timeout + allowance;
  if (auto stop = server_.StopDeadline()) deadline = std::min(deadline, *stop);
  return deadline;
}

// Reads the body into the parser's one buffer; a read may stall for the
// read timeout at most, and the whole body must arrive by its deadline.
void Connection::ReadBody() {
  if (request_.body.direct) return ReadDirectBody();
  if (parser_->is_done()) return RunUpload();
  stream_.expires_at(std::min(BodyDeadline(), Clock::now() + server_.limits_.read_timeout));
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->request_.body.received += n;
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return self->RefuseTooLarge();
    if (ec) {
      self->Finish(kClosed, 0, ec == beast::error::timeout ? "body timed out" : "body not complete");
      return self->Close();
    }
    self->ReadBody();
  });
}

// The body of a known length, read from the socket into its buffer; the
// same timeouts as for the parser's reads.
void Connection::ReadDirectBody() {
  BodyState& body = request_.body;
  const std::size_t length = static_cast<std::size_t>(*body.length);
  if (body.direct_filled == length) return RunUpload();
  stream_.expires_at(std::min(BodyDeadline(), Clock::now() + server_.limits_.read_timeout));
  const std::size_t want = std::min(kBodyReadSize, length - body.direct_filled);
  stream_.async_read_some(asio::buffer(body.direct.get() + body.direct_filled, want),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            BodyState& body = self->request_.body;
                            body.received += n;
                            body.direct_filled += n;
                            if (ec && body.direct_filled < static_cast<std::size_t>(*body.length)) {
                              self->Finish(kClosed, 0,
                                           ec == beast::error::timeout ? "body timed out" : "body not complete");
                              return self->Close();
                            }
                            self->ReadDirectBody();
                          });
}

// The whole body, moved into shared storage without a copy; the page's
// values are views into it.
Bytes Connection::TakeBody(http::request<http::string_body>& message) {
  BodyState& body = request_.body;
  if (body.direct) {
    const unsigned char* data = body.direct.get();
    body.direct_done = true;
    return Bytes(std::shared_ptr<const void>(std::move(body.direct), data), data, body.direct_filled);
  }
  auto storage = std::make_shared<std::string>(std::move(message.body()));
  const auto* data = reinterpret_cast<const unsigned char*>(storage->data());
  return Bytes(std::shared_ptr<const void>(storage, data), data, storage->size());
}

}  // namespace pallun::host::serve
