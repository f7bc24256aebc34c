// The resumable road on a connection of `pallun serve`: a request under
// /tus/ goes to the upload service (tus_service.h); a body of data is read
// from the socket straight into the upload's data file, 64 KiB a read, under
// the same read timeout and minimum body rate as any other body.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "host/serve_impl.h"
#include "host/tus_service.h"

namespace pallun::host::serve {

struct TusBody {
  explicit TusBody(const asio::any_io_executor& executor) : timer(executor) {}
  std::unique_ptr<tus::Transfer> transfer;
  asio::steady_timer timer;
  std::uint64_t turn = 0;
  Clock::time_point started;
  std::uint64_t received = 0;
  BodyState::Late late = BodyState::Late::kNo;
};

std::shared_ptr<tus::Service> MakeTusService(posix::PosixPlatform& platform, const PageSettings& settings,
                                             const ServerLimits& limits) {
  tus::Config config;
  config.max_size =
      limits.tus_max_size ? limits.tus_max_size : static_cast<std::uint64_t>(std::max(0, settings.max_size));
  config.expire = limits.tus_expire;
  config.fsync = limits.tus_fsync;
  try {
    return std::make_shared<tus::Service>(platform, settings, config);
  } catch (const std::exception&) {
    // Without its folder the road answers 503.
    return nullptr;
  }
}

using Connection = Server::Impl::Connection;

namespace {

std::optional<std::string> Field(const http::request_header<>& header, beast::string_view name) {
  auto it = header.find(name);
  if (it == header.end()) return std::nullopt;
  return std::string(it->value());
}

tus::TusHead HeadOf(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  tus::TusHead head;
  head.method = std::string(header.method_string());
  // A client whose network passes only GET and POST names the method it means.
  if (head.method == "POST") {
    if (auto override = Field(header, "X-HTTP-Method-Override")) {
      head.method = *override;
      for (char& c : head.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  const beast::string_view target = header.target();
  head.target = std::string(target.substr(0, target.find('?')));
  head.tus_resumable = Field(header, "Tus-Resumable");
  head.upload_length = Field(header, "Upload-Length");
  head.upload_defer_length = Field(header, "Upload-Defer-Length");
  head.upload_offset = Field(header, "Upload-Offset");
  head.upload_metadata = Field(header, "Upload-Metadata");
  head.upload_checksum = Field(header, "Upload-Checksum");
  head.upload_concat = Field(header, "Upload-Concat");
  head.content_type = Field(header, "Content-Type");
  if (auto length = parser.content_length()) head.content_length = *length;
  head.chunked = parser.chunked();
  return head;
}

}  // namespace

void Connection::ServeTus() {
  const auto& header = parser_->get();
  const auto host = header[http::field::host];
  const std::string_view host_text(host.data(), host.size());
  if (header.find(http::field::host) != header.end()) {
    beast::error_code ec;
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (ec || !HostAllowed(host_text, local, server_.limits_.allowed_hosts))
      return SendTus(tus::Refusal(403, "host_not_allowed", "this Host is not this server's address"));
  }
  const auto origin = header[http::field::origin];
  const auto site = header["Sec-Fetch-Site"];
  if (CrossSite(std::string_view(origin.data(), origin.size()), std::string_view(site.data(), site.size()), host_text))
    return SendTus(tus::Refusal(403, "cross_site", "uploads from other sites are not taken"));
  if (!server_.tus_) return SendTus(tus::Refusal(503, "unavailable", "resumable uploads are not available"));

  // The service reads and writes files (and joins partial uploads, and
  // saves finished ones): it runs on the page pool, not on a network thread.
  busy_ = true;
  auto guard = asio::make_work_guard(server_.io_);
  asio::post(server_.pages_, [self = shared_from_this(), head = HeadOf(*parser_), json = request_.json,
                              guard = std::move(guard)]() mutable {
    auto step = std::make_shared<tus::Service::Step>(self->server_.tus_->Begin(head, json));
    asio::post(self->stream_.get_executor(), [self, step, guard = std::move(guard)]() mutable {
      self->busy_ = false;
      if (!step->transfer) return self->SendTus(std::move(step->answer));
      self->tus_ = std::make_shared<TusBody>(self->stream_.get_executor());
      self->tus_->transfer = std::move(step->transfer);
      self->StartTusBody();
    });
  });
}

// The body of a PATCH (or of a creation with data) begins: what came with
// the header first, then the socket.
void Connection::StartTusBody() {
  const auto& header = parser_->get();
  tus_->started = Clock::now();
  // What came with the header already is the body's start.
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), tus_->transfer->length));
  if (have > 0) {
    // The connection's buffer is one block of memory (a flat buffer).
    const asio::const_buffer data = buffer_.data();
    if (!server_.tus_->Write(*tus_->transfer, data.data(), have)) return EndTus(false, {});
    buffer_.consume(have);
    tus_->received = have;
    ServeMetrics().CountBytesReceived(have);
  }
  if (request_.version >= 11 && beast::iequals(header[http::field::expect], "100-continue") &&
      tus_->received < tus_->transfer->length) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request_.version);
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
      if (ec) return self->EndTus(false, ec);
      self->ReadTusBody();
    });
    return;
  }
  ReadTusBody();
}

// The body's timer, as for any body: a stall of the read timeout, a body
// behind --min-body-rate after --body-grace, and the stop's deadline each
// end the read.
void Connection::ArmTusTimer() {
  const ServerLimits& limits = server_.limits_;
  Clock::time_point deadline = Clock::now() + limits.read_timeout;
  BodyState::Late why = BodyState::Late::kStalled;
  if (limits.min_body_rate > 0) {
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(tus_->received) / static_cast<double>(limits.min_body_rate)));
    const Clock::time_point behind = tus_->started + limits.body_grace + paid;
    if (behind < deadline) {
      deadline = behind;
      why = BodyState::Late::kTooSlow;
    }
  }
  if (auto stop = server_.StopDeadline(); stop && *stop < deadline) {
    deadline = *stop;
    why = BodyState::Late::kStopping;
  }
  tus_->late = BodyState::Late::kNo;
  stream_.expires_never();
  tus_->timer.expires_at(deadline);
  tus_->timer.async_wait([self = shared_from_this(), body = tus_, turn = ++tus_->turn, why](beast::error_code ec) {
    if (ec || turn != body->turn) return;
    body->late = why;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void Connection::ReadTusBody() {
  const std::uint64_t length = tus_->transfer->length;
  if (tus_->received >= length) return EndTus(true, {});
  ArmTusTimer();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), length - tus_->received));
  stream_.async_read_some(asio::buffer(scratch_.data(), want),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            TusBody& body = *self->tus_;
                            ++body.turn;
                            body.timer.cancel();
                            if (n > 0) {
                              body.received += n;
                              ServeMetrics().CountBytesReceived(n);
                              if (!self->server_.tus_->Write(*body.transfer, self->scratch_.data(), n))
                                return self->EndTus(false, {});
                            }
                            if (ec) return self->EndTus(false, ec);
                            if (self->server_.tus_->RecordDue(*body.transfer)) return self->RecordTus();
                            self->ReadTusBody();
                          });
}

// The data so far recorded in the upload's state, on the page pool; the
// socket is read again after, and the time it took does not count against
// the client's rate.
void Connection::RecordTus() {
  const Clock::time_point paused = Clock::now();
  auto guard = asio::make_work_guard(server_.io_);
  asio::post(server_.pages_, [self = shared_from_this(), body = tus_, paused, guard = std::move(guard)]() mutable {
    self->server_.tus_->Record(*body->transfer);
    asio::post(self->stream_.get_executor(), [self, body, paused, guard = std::move(guard)] {
      body->started += Clock::now() - paused;
      if (body->transfer->failed) return self->EndTus(false, {});
      self->ReadTusBody();
    });
  });
}

// The body is complete, cut off, too slow, or could not be stored: what came
// is kept (or dropped, under a checksum) and the upload released.
void Connection::EndTus(bool complete, beast::error_code ec) {
  std::shared_ptr<TusBody> body = std::move(tus_);
  request_.body_bytes = body->received;
  // Syncing and saving run on the page pool, as Begin does.
  busy_ = true;
  auto guard = asio::make_work_guard(server_.io_);
  asio::post(server_.pages_, [self = shared_from_this(), body, complete, ec, guard = std::move(guard)]() mutable {
    const bool failed = body->transfer->failed;
    auto answer = std::make_shared<tus::TusAnswer>(self->server_.tus_->End(*body->transfer, complete));
    body->transfer.reset();
    asio::post(self->stream_.get_executor(), [self, body, answer, complete, failed, ec, guard = std::move(guard)] {
      self->busy_ = false;
      self->AnswerTus(*body, std::move(*answer), complete, failed, ec);
    });
  });
}

// The answer once the service ended the body: sent when the body came whole
// (or could not be stored); a 408 for a body too slow; else nobody is left
// to answer.
void Connection::AnswerTus(const TusBody& body, tus::TusAnswer answer, bool complete, bool failed,
                           beast::error_code ec) {
  if (complete || failed) {
    // A body not read to its end leaves the connection unusable.
    if (!complete) request_.keep_alive = false;
    return SendTus(std::move(answer));
  }
  request_.keep_alive = false;
  if (body.late == BodyState::Late::kStalled || body.late == BodyState::Late::kTooSlow) {
    tus::TusAnswer late = tus::Refusal(408, body.late == BodyState::Late::kStalled ? "timeout" : "too_slow",
                                       "the data came too slowly; what came is kept");
    if (const std::string* offset = answer.Find("Upload-Offset")) late.Set("Upload-Offset", *offset);
    return SendTus(std::move(late), false);
  }
  Finish(kClosed, 0, ec ? "body not complete" : "body not stored");
  Close();
}

void Connection::SendTus(tus::TusAnswer answer, bool drain_allowed) {
  // A body the answer leaves unread is dropped, and the connection closes.
  const bool unread = !tus_ && parser_ && !parser_->is_done() && request_.body_bytes == 0 &&
                      (parser_->chunked() || parser_->content_length().value_or(0) > 0);
  if (unread) request_.keep_alive = false;
  if (parser_ && parser_->is_header_done()) request_.version = parser_->get().version();
  Response response{static_cast<http::status>(answer.status), request_.version};
  SetHeaders(response, answer.content_type.empty() ? "text/plain; charset=utf-8" : answer.content_type);
  if (answer.status == 460) response.reason("Checksum Mismatch");
  response.set("Tus-Resumable", tus::kVersion);
  for (auto& [name, value] : answer.fields) response.set(name, value);
  if (answer.status == 204 || answer.content_type.empty()) {
    response.erase(http::field::content_type);
  }
  response.body() = std::move(answer.body);
  Send(std::move(response), unread && drain_allowed);
}

}  // namespace pallun::host::serve
