// The resumable road on a connection of `pallun serve`: a request under
// /tus/ goes to the upload service (tus_service.h); a body of data is read
// from the socket straight into the upload's data file, 256 KiB a read, under
// the same read timeout and minimum body rate as any other body.
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <vector>

#include "host/assets.h"
#include "host/serve_impl.h"
#include "host/tus_service.h"

namespace pallun::host::serve {

constexpr std::size_t kTusReadSize = 256u << 10;

struct TusBody {
  explicit TusBody(const asio::any_io_executor& executor) : timer(executor) {}
  std::unique_ptr<tus::Transfer> transfer;
  asio::steady_timer timer;
  std::uint64_t turn = 0;
  Clock::time_point started;
  std::uint64_t received = 0;
  BodyState::Late late = BodyState::Late::kNo;
  // Two buffers, so that the socket is read into one while the other is
  // written to the data file on the page pool. Each is as large as one read
  // of the socket and one write to the file: large enough that the calls do
  // not cost more than the bytes.
  std::array<std::vector<char>, 2> buffers{std::vector<char>(kTusReadSize), std::vector<char>(kTusReadSize)};
  std::array<bool, 2> held{false, false};       // holding bytes not yet written
  std::deque<std::pair<int, std::size_t>> due;  // buffers to write, in order, with their byte counts
  bool reading = false;
  bool writing = false;
  bool failed = false;                          // the data file refused a write
  std::optional<beast::error_code> read_ended;  // the socket's read failed or stopped
  std::optional<Clock::time_point> paused;      // since when no buffer is free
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

tus::TusHead HeadOf(const http::request_parser<http::buffer_body>& parser) {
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

namespace {

// The resumable upload page and its scripts, at GET /tus/ (a collection
// the protocol creates uploads in with POST only).
std::optional<PageOutput> TusPage(std::string_view path) {
  static const std::array<std::array<std::string_view, 3>, 4> kPages{{
      {"/tus/", "resumable.html", "text/html; charset=UTF-8"},
      {"/tus", "resumable.html", "text/html; charset=UTF-8"},
      {"/tus/resumable.js", "resumable.js", "text/javascript; charset=utf-8"},
      {"/tus/tus.min.js", "tus.min.js", "text/javascript; charset=utf-8"},
  }};
  for (const auto& [route, asset, type] : kPages) {
    if (path != route) continue;
    if (auto data = assets::Find(asset)) return PageOutput{std::string(type), std::string(*data)};
  }
  return std::nullopt;
}

}  // namespace

void Connection::ServeTus() {
  const auto& header = parser_->get();
  if (header.method() == http::verb::get || request_.head) {
    const beast::string_view target = header.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    if (auto page = TusPage(std::string_view(path.data(), path.size()))) {
      if (!parser_->is_done()) request_.keep_alive = false;
      return Send(MakeResponse(http::status::ok, std::move(*page)), !parser_->is_done());
    }
  }
  switch (CheckSite()) {
    case SiteCheck::kOk:
      break;
    case SiteCheck::kNoHost:
      return SendTus(tus::Refusal(403, "host_not_allowed", "a request must carry this server's address in Host"));
    case SiteCheck::kForeignHost:
      return SendTus(tus::Refusal(403, "host_not_allowed", "this Host is not this server's address"));
    case SiteCheck::kCrossSite:
      return SendTus(tus::Refusal(403, "cross_site", "uploads from other sites are not taken"));
  }
  // With --auth-token-file a resumable request needs a token as an upload does.
  if (!Authorized()) return;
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
  // Plain variables, not a structured binding: the timer's handler captures `why`.
  const std::pair<Clock::time_point, BodyState::Late> ends = BodyDeadline(tus_->started, tus_->received);
  const Clock::time_point deadline = ends.first;
  const BodyState::Late why = ends.second;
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

// Reads the body into a free buffer; with none free (both wait for the
// disk) the socket is not read, and the time waited does not count against
// the client's rate.
void Connection::ReadTusBody() {
  TusBody& body = *tus_;
  if (body.reading || body.failed || body.read_ended || body.received >= body.transfer->length) return EndTusIfDone();
  const int free = !body.held[0] ? 0 : !body.held[1] ? 1 : -1;
  if (free < 0) {
    if (!body.paused) body.paused = Clock::now();
    return;
  }
  if (body.paused) {
    body.started += Clock::now() - *body.paused;
    body.paused.reset();
  }
  ArmTusTimer();
  body.reading = true;
  std::vector<char>& buffer = body.buffers[static_cast<std::size_t>(free)];
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), body.transfer->length - body.received));
  stream_.async_read_some(asio::buffer(buffer.data(), want),
                          [self = shared_from_this(), free](beast::error_code ec, std::size_t n) {
                            TusBody& body = *self->tus_;
                            body.reading = false;
                            ++body.turn;
                            body.timer.cancel();
                            if (n > 0) {
                              body.received += n;
                              ServeMetrics().CountBytesReceived(n);
                              body.held[static_cast<std::size_t>(free)] = true;
                              body.due.emplace_back(free, n);
                            }
                            if (ec) body.read_ended = ec;
                            self->WriteTusBody();
                            self->ReadTusBody();
                          });
}

// Writes the next buffer due to the data file, on the page pool (and the
// upload's state every 16 MiB after it), one write at a time.
void Connection::WriteTusBody() {
  TusBody& body = *tus_;
  if (body.writing || body.due.empty()) return;
  const auto [index, size] = body.due.front();
  body.due.pop_front();
  body.writing = true;
  auto guard = asio::make_work_guard(server_.io_);
  asio::post(server_.pages_,
             [self = shared_from_this(), body = tus_, index = index, size = size, guard = std::move(guard)]() mutable {
               tus::Service& service = *self->server_.tus_;
               bool ok = service.Write(*body->transfer, body->buffers[static_cast<std::size_t>(index)].data(), size);
               if (ok && service.RecordDue(*body->transfer)) ok = service.Record(*body->transfer);
               asio::post(self->stream_.get_executor(), [self, body, index, ok, guard = std::move(guard)] {
                 body->writing = false;
                 body->held[static_cast<std::size_t>(index)] = false;
                 if (!ok) {
                   // Nothing more is read or written: the read under way is stopped.
                   body->failed = true;
                   body->due.clear();
                   beast::error_code ignored;
                   self->stream_.socket().cancel(ignored);
                 }
                 self->WriteTusBody();
                 self->ReadTusBody();
               });
             });
}

// The body ends once nothing is read or written any more.
void Connection::EndTusIfDone() {
  TusBody& body = *tus_;
  if (body.reading || body.writing || !body.due.empty()) return;
  if (body.failed) return EndTus(false, {});
  if (body.read_ended) return EndTus(false, *body.read_ended);
  if (body.received >= body.transfer->length) return EndTus(true, {});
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
