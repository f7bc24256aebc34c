// Reading a request body in `pallun serve`: every byte of a body passes
// through here, from the socket to the upload page, as it arrives
// (serve_pipe.h), whatever its framing: a body of a known length is read
// from the socket into the page's buffers, a chunked one decoded into them
// by the parser. Neither is ever held whole.
#include <algorithm>
#include <utility>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// The buffers between the socket and the upload page: enough for the socket
// to be read while the page writes what came before.
constexpr std::size_t kPipeBuffers = 4;
constexpr std::size_t kPipeBufferSize = 256u << 10;

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::StartBody() {
  BodyState& body = request_.body;
  const std::uint64_t max = server_.limits_.max_request;
  if (auto length = parser_->content_length()) body.length = *length;
  if (body.length && *body.length > max) return RefuseTooLarge();
  if (!AcquireSession()) return;
  parser_->body_limit(max);  // a chunked body is stopped when it grows past the limit
  body.started = Clock::now();
  body.parts = PartCounter(server_.limits_.max_parts, body.length ? *body.length : max);
  // The upload page reads the body while it arrives, through a few fixed
  // buffers: memory per request stays the same whatever the body's size or
  // framing. A chunked body hands out at most the request limit.
  body.pipe = std::make_shared<BodyPipe>(static_cast<std::int32_t>(body.length ? *body.length : max),
                                         body.length.has_value(), kPipeBuffers, kPipeBufferSize, server_.platform_);
  if (request_.progress_id)
    body.pipe->TrackProgress(ServeProgress().Begin(*request_.progress_id, body.length.value_or(0)));
  const bool sent_early = buffer_.size() > 0;
  if (body.length && *body.length > 0) {
    // What came with the header already is the body's start (at most the
    // connection's buffer, less than one of the page's).
    const std::size_t have = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(*body.length));
    body.gather = body.pipe->Take(nullptr);
    if (body.gather.size() < have) return Refuse(500, "server_error", "excess_body");
    asio::buffer_copy(asio::buffer(body.gather.data(), have), buffer_.data());
    buffer_.consume(have);
    body.received = have;
    ServeMetrics().CountBytesReceived(have);
    body.gathered = body.direct_filled = have;
    if (!body.parts.UpdatePiece(std::string_view(reinterpret_cast<const char*>(body.gather.data()), have), false)) {
      return Refuse(413, "too_many_parts", "too_many_parts", nullptr,
                    {{"limit", std::to_string(server_.limits_.max_parts)}});
    }
  }
  const auto& header = parser_->get();
  // HTTP/1.0 has no interim answers: Expect means nothing there. A client
  // that sent body bytes already, or all of it, is not asked for them. The
  // interim answer is the only write while it is under way: no page runs
  // yet (it starts on the body's bytes, read only after this write), and
  // every refusal so far returned above.
  if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue") && !sent_early &&
      !BodyComplete()) {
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

std::pair<Clock::time_point, BodyState::Late> Connection::BodyDeadline(Clock::time_point started,
                                                                       std::uint64_t received) {
  const ServerLimits& limits = server_.limits_;
  Clock::time_point deadline = Clock::now() + limits.read_timeout;
  BodyState::Late why = BodyState::Late::kStalled;
  if (limits.min_body_rate > 0) {
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(limits.min_body_rate)));
    const Clock::time_point behind = started + limits.body_grace + paid;
    if (behind < deadline) {
      deadline = behind;
      why = BodyState::Late::kTooSlow;
    }
  }
  if (auto stop = server_.StopDeadline(); stop && *stop < deadline) {
    deadline = *stop;
    why = BodyState::Late::kStopping;
  }
  return {deadline, why};
}

// Sets the body's timer for the next read at its deadline. The stream's own
// timeout is off meanwhile: it would close the socket, and a late client
// gets a 408.
void Connection::ArmBodyTimer() {
  BodyState& body = request_.body;
  // Plain variables, not a structured binding: the timer's handler captures `why`.
  const std::pair<Clock::time_point, BodyState::Late> ends = BodyDeadline(body.started, body.received);
  const Clock::time_point deadline = ends.first;
  const BodyState::Late why = ends.second;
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
  // A refusal went out while this read was under way (the page refused the
  // request): it is the answer, and a second one would be a second write.
  if (body.answered) return false;
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    RefuseTooLarge();
    return false;
  }
  const bool complete = BodyComplete();
  if (ec && !complete) {
    switch (body.late) {
      case BodyState::Late::kStalled:
        Refuse(408, "timeout", "timeout");
        return false;
      case BodyState::Late::kTooSlow:
        Refuse(408, "too_slow", "too_slow");
        return false;
      case BodyState::Late::kStopping:
        StopPipe();
        Finish(kClosed, 0, "body timed out");
        Close();
        return false;
      case BodyState::Late::kNo:
        break;
    }
    // Bad chunk framing, say: the body's end is unknown.
    if (ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::partial_message &&
        ec != http::error::end_of_stream) {
      Refuse(400, "bad_request", "bad_chunked");
      return false;
    }
    StopPipe();
    Finish(kClosed, 0, "body not complete");
    Close();
    return false;
  }
  // A piece is counted once: the call after the last read brings nothing new.
  const std::string_view piece = std::exchange(body.last_piece, {});
  if (!body.parts.UpdatePiece(piece, complete)) {
    Refuse(413, "too_many_parts", "too_many_parts", nullptr, {{"limit", std::to_string(server_.limits_.max_parts)}});
    return false;
  }
  return true;
}

void Connection::ReadBody() { ReadPipedBody(); }

bool Connection::BodyComplete() {
  const BodyState& body = request_.body;
  return body.length ? body.direct_filled == static_cast<std::size_t>(*body.length) : parser_->is_done();
}

// The body, read into the buffer the page's hand-off has free: from the
// socket for a body of a known length, through the parser's chunk decoding
// for a chunked one. With none free the socket is not read: a buffer that
// comes back resumes it, and the time waited does not count against the
// client's rate. Until the page starts, the reads fill one buffer.
void Connection::ReadPipedBody() {
  BodyState& body = request_.body;
  // Refused, or all read: nothing more comes (a buffer given back late resumes nothing).
  if (body.answered || body.direct_done) return;
  if (BodyComplete()) {
    // The page has all of the body and answers when it ends.
    if (!OnBodyRead({}, 0)) return;
    FinishBody();
    return;
  }
  std::span<unsigned char> room;
  if (!body.gather.empty()) {
    room = body.gather.subspan(body.gathered);
  } else {
    std::weak_ptr<Connection> weak = weak_from_this();
    room = body.pipe->Take([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->ReadPipedBody(); });
    });
    if (room.empty()) {
      if (!body.paused) body.paused = Clock::now();
      return;
    }
    if (!body.page_started) {
      body.gather = room;
      body.gathered = 0;
    }
  }
  if (body.paused) {
    body.started += Clock::now() - *body.paused;
    body.paused.reset();
  }
  ArmBodyTimer();
  if (body.length) {
    const std::size_t want = std::min(room.size(), static_cast<std::size_t>(*body.length) - body.direct_filled);
    stream_.async_read_some(asio::buffer(room.data(), want),
                            [self = shared_from_this(), data = room.data()](beast::error_code ec, std::size_t n) {
                              self->OnPipedRead(ec, n, data, n);
                            });
    return;
  }
  // The parser decodes the chunks that have come into the buffer; it stops
  // with need_buffer once the buffer is full.
  auto& target = parser_->get().body();
  target.data = room.data();
  target.size = room.size();
  target.more = true;
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this(), room](beast::error_code ec, std::size_t wire) {
                          auto& target = self->parser_->get().body();
                          const std::size_t n = room.size() - target.size;
                          target.data = nullptr;
                          target.size = 0;
                          if (ec == http::error::need_buffer) ec = {};
                          self->OnPipedRead(ec, wire, room.data(), n);
                        });
}

void Connection::OnPipedRead(beast::error_code ec, std::size_t wire, const unsigned char* data, std::size_t n) {
  BodyState& body = request_.body;
  body.direct_filled += n;
  body.last_piece = std::string_view(reinterpret_cast<const char*>(data), n);
  if (body.gather.empty()) {
    body.pipe->Filled(n);
  } else {
    body.gathered += n;
  }
  if (!OnBodyRead(ec, wire)) return;
  if (!body.gather.empty() && body.gathered == body.gather.size()) {
    // A buffer's worth has come: the page starts on it.
    body.gather = {};
    body.pipe->Filled(body.gathered);
    if (!StartPipedUpload()) return;
  }
  ReadPipedBody();
}

bool Connection::FinishBody() {
  BodyState& body = request_.body;
  body.direct_done = true;
  request_.body_bytes = body.direct_filled;
  if (!body.gather.empty()) {
    body.gather = {};
    body.pipe->Filled(body.gathered);
  }
  if (!body.length) body.pipe->End();
  if (!body.page_started) return StartPipedUpload();
  return true;
}

// The body will not come whole: the page stops waiting for it, and its
// answer, if it still makes one, is not sent.
void Connection::StopPipe() {
  BodyState& body = request_.body;
  if (!body.pipe) return;
  body.answered = true;
  body.pipe->Fail();
}

}  // namespace pallun::host::serve
