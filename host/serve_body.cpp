// Reading a request body in `pallun serve`: every byte of a body passes
// through here, from the socket into the memory the upload page reads.
#include <sys/mman.h>

#include <algorithm>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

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
  body.parts = PartCounter(server_.limits_.max_parts, body.length ? *body.length : max);
  // A body of a known length goes straight into one buffer of that length:
  // no copy out of the connection's buffer, no zero-fill, no regrowth.
  // Chunked bodies, and empty ones, stay with the parser.
  if (body.length && *body.length > 0 && !parser_->chunked() && !parser_->is_done()) {
    try {
      body.direct = BodyBuffer(static_cast<std::size_t>(*body.length));
    } catch (const std::bad_alloc&) {
      server_.Log("pallun serve: no memory for a body of ", std::to_string(*body.length).c_str());
      return Refuse(500, "server_error", "服务器错误", "没有足够的内存接收这次上传。");
    }
    // What came with the header already is the body's start.
    const std::size_t have = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(*body.length));
    asio::buffer_copy(asio::buffer(body.direct.get(), have), buffer_.data());
    buffer_.consume(have);
    body.direct_filled = have;
    body.received = have;
    ServeMetrics().CountBytesReceived(have);
  }
  const auto& header = parser_->get();
  // HTTP/1.0 has no interim answers: Expect means nothing there.
  if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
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

// Sets the body's timer for the next read, at the first of: the read
// timeout from now (a stall), the moment the bytes received so far fall
// behind the minimum rate once the grace period is over, and, once the
// server stops, the read timeout from the stop. The stream's own timeout is
// off meanwhile: it would close the socket, and a late client gets a 408.
void Connection::ArmBodyTimer() {
  BodyState& body = request_.body;
  const ServerLimits& limits = server_.limits_;
  Clock::time_point deadline = Clock::now() + limits.read_timeout;
  BodyState::Late why = BodyState::Late::kStalled;
  if (limits.min_body_rate > 0) {
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body.received) / static_cast<double>(limits.min_body_rate)));
    const Clock::time_point behind = body.started + limits.body_grace + paid;
    if (behind < deadline) {
      deadline = behind;
      why = BodyState::Late::kTooSlow;
    }
  }
  if (auto stop = server_.StopDeadline(); stop && *stop < deadline) {
    deadline = *stop;
    why = BodyState::Late::kStopping;
  }
  body.late = BodyState::Late::kNo;
  stream_.expires_never();
  body_timer_.expires_at(deadline);
  body_timer_.async_wait([self = shared_from_this(), turn = ++body_timer_turn_, why](beast::error_code ec) {
    if (ec || turn != self->body_timer_turn_) return;
    self->request_.body.late = why;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

// After a read of the body: the bytes counted, the parts counted, and a
// failed read answered (413, 400, 408) or closed.
bool Connection::OnBodyRead(beast::error_code ec, std::size_t bytes) {
  ++body_timer_turn_;
  body_timer_.cancel();
  BodyState& body = request_.body;
  body.received += bytes;
  ServeMetrics().CountBytesReceived(bytes);
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    RefuseTooLarge();
    return false;
  }
  const bool complete = body.direct ? body.direct_filled == static_cast<std::size_t>(*body.length) : parser_->is_done();
  if (ec && !complete) {
    switch (body.late) {
      case BodyState::Late::kStalled:
        Refuse(408, "timeout", "请求超时", "上传的内容停顿太久，连接已关闭。");
        return false;
      case BodyState::Late::kTooSlow:
        Refuse(408, "too_slow", "请求超时", "上传的内容到得太慢，连接已关闭。");
        return false;
      case BodyState::Late::kStopping:
        Finish(kClosed, 0, "body timed out");
        Close();
        return false;
      case BodyState::Late::kNo:
        break;
    }
    // Bad chunk framing, say: the body's end is unknown.
    if (ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::partial_message &&
        ec != http::error::end_of_stream) {
      Refuse(400, "bad_request", "请求无效", "请求的分块编码无效。");
      return false;
    }
    Finish(kClosed, 0, "body not complete");
    Close();
    return false;
  }
  const std::string_view so_far =
      body.direct ? std::string_view(reinterpret_cast<const char*>(body.direct.get()), body.direct_filled)
                  : std::string_view(parser_->get().body());
  if (!body.parts.Update(so_far, complete)) {
    Refuse(413, "too_many_parts", "请求太大",
           "这次上传的部分超过了 " + std::to_string(server_.limits_.max_parts) + " 个的上限，没有被接收。");
    return false;
  }
  return true;
}

// Reads a chunked body into the parser's one buffer.
void Connection::ReadBody() {
  if (request_.body.direct) return ReadDirectBody();
  if (parser_->is_done()) {
    if (!OnBodyRead({}, 0)) return;
    return RunUpload();
  }
  ArmBodyTimer();
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->OnBodyRead(ec, n)) self->ReadBody();
  });
}

// The body of a known length, read from the socket into its buffer.
void Connection::ReadDirectBody() {
  BodyState& body = request_.body;
  const std::size_t length = static_cast<std::size_t>(*body.length);
  if (body.direct_filled == length) {
    if (!OnBodyRead({}, 0)) return;
    return RunUpload();
  }
  ArmBodyTimer();
  const std::size_t want = std::min(kBodyReadSize, length - body.direct_filled);
  stream_.async_read_some(asio::buffer(body.direct.get() + body.direct_filled, want),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->request_.body.direct_filled += n;
                            if (self->OnBodyRead(ec, n)) self->ReadDirectBody();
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
