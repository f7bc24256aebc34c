// One client connection of `pallun serve`: reading each request header,
// writing answers, draining what a refused client still sends, and closing.
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <cstdio>
#include <limits>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// After a refusal, the rest of an unread body is read and dropped for a while
// so that the client, still sending, gets to see the answer.
constexpr std::chrono::seconds kDrainTime{5};
constexpr std::uint64_t kDrainBytes = 1ull << 30;

// What a connection may hold of a request beyond its header: the chunk lines
// and trailers of a chunked body, which the parser's header limit does not
// cover, stop here instead of growing the buffer.
constexpr std::size_t kBufferSlack = 64 * 1024;

// A path as the log shows it: printable ASCII, the rest as %XX, at most
// 200 bytes and then "%..." (a "%" never stands for itself: the mark of a
// cut path cannot be sent).
std::string LoggedPath(beast::string_view target) {
  std::string out;
  for (char ch : target.substr(0, target.find('?'))) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (out.size() >= 200) {
      out += "%...";
      break;
    }
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace

using Connection = Server::Impl::Connection;

Connection::Connection(Impl& server, tcp::socket socket, std::uint64_t id, std::string client, std::string peer)
    : server_(server),
      stream_(std::move(socket)),
      id_(id),
      client_(std::move(client)),
      peer_(std::move(peer)),
      buffer_(server.limits_.max_header_bytes + kBufferSlack),
      body_timer_(stream_.get_executor()) {}

Connection::~Connection() {
  // A connection dropped by a failing handler still gives back its request slot.
  Uncount();
  server_.clients_.CloseConnection(client_);
  std::lock_guard<std::mutex> lock(server_.mutex_);
  server_.Waiting(*this, false);
  server_.connections_.erase(id_);
}

void Connection::Start() {
  buffer_.reserve(64 * 1024);  // bodies are read 64 KiB at a time
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Connection::StopIfIdle() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->request_.counted && !self->busy_) self->Close();
  });
}

void Connection::ReadHeader() {
  // What the last request held is given back (Finish did so already), then
  // its state goes as a whole.
  Uncount();
  request_ = {};
  request_.client = peer_;
  parser_.emplace();
  parser_->header_limit(server_.limits_.max_header_bytes);
  // No limit while the header is read: the body's size is judged after it.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.Waiting(*this, true);
  }
  stream_.expires_after(server_.limits_.read_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  request_.started = Clock::now();
  {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.Waiting(*this, false);
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    Count();
    return Refuse(431, "header_too_large", "header_too_large");
  }
  if (ec) {
    // A connection closed, silent or timed out between requests: nothing to answer.
    if (buffer_.size() == 0 && !parser_->got_some()) return Close();
    // A header cut off by the client, by the timeout or at stop: nobody to answer.
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof) {
      Count();
      Finish(kClosed, 0, ec == beast::error::timeout ? "header timed out" : "header not complete");
      return Close();
    }
    Count();
    return Refuse(400, "bad_request", "bad_http");
  }
  const auto& header = parser_->get();
  request_.version = header.version();
  request_.keep_alive = header.keep_alive();
  request_.method = std::string(header.method_string());
  request_.path = LoggedPath(header.target());
  // HEAD is answered as GET would be, without the body.
  request_.head = header.method() == http::verb::head;
  std::string accept(header[http::field::accept]);
  std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char c) { return std::tolower(c); });
  request_.json = accept.find("application/json") != std::string::npos;
  Route();
}

std::size_t Connection::Count() {
  request_.counted = true;
  return ++server_.active_requests_;
}

// The request no longer counts as under way, for the server and its client.
void Connection::Uncount() {
  ReleaseSession();
  if (request_.counted) {
    request_.counted = false;
    --server_.active_requests_;
  }
  if (request_.client_counted) {
    request_.client_counted = false;
    server_.clients_.EndRequest(request_.client_key);
  }
}

void Connection::Send(Response response, bool drain) {
  busy_ = true;
  const bool stopping = server_.Stopping();
  response.keep_alive(request_.keep_alive && !stopping);
  response.prepare_payload();
  // The answer to HEAD keeps its Content-Length and drops the body.
  if (request_.head) response.body().clear();
  auto& answer = request_.answer.response;
  answer = std::make_shared<Response>(std::move(response));
  stream_.expires_after(server_.limits_.read_timeout);
  http::async_write(stream_, *answer, [self = shared_from_this(), drain](beast::error_code ec, std::size_t n) {
    self->busy_ = false;
    const int status = static_cast<int>(self->request_.answer.response->result_int());
    const bool keep = self->request_.answer.response->keep_alive();
    self->request_.answer.response.reset();
    if (ec) {
      self->Finish(kClosed, n, "answer not delivered");
      return self->Close();
    }
    self->Finish(status, n, nullptr);
    if (drain) return self->Drain();
    // A stop that came while the answer was written closes the connection too.
    if (!keep || self->server_.Stopping()) return self->Shutdown();
    self->ReadHeader();
  });
}

// The upload page's answer, written as the page produces it: the header,
// then each piece as a chunk; on a connection that closes after the answer
// (HTTP/1.0, Connection: close, a stop) the body simply runs to the close.
void Connection::SendStream(StreamedPage page) {
  auto header =
      std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(page.status), request_.version);
  SetHeaders(*header, page.content_type);
  header->insert(http::field::vary, "Accept-Language");  // beside any Vary: Origin
  header->set(http::field::content_language, LanguageTag(request_.language));
  SendHead(header, std::move(page.body), true);
}

// The header, then the body as `body` gives it. The connection stays open
// for HTTP/1.1 unless the request or a stop closes it; a body of unknown
// length is then chunked (`chunked`), else it runs to the close.
void Connection::SendHead(const std::shared_ptr<http::response<http::empty_body>>& header,
                          std::unique_ptr<PageStream> body, bool chunked) {
  busy_ = true;
  AnswerState& answer = request_.answer;
  answer.stream = std::move(body);
  header->keep_alive(request_.keep_alive && !server_.Stopping() && request_.version >= 11);
  answer.chunked = chunked && header->keep_alive();
  if (answer.chunked) header->chunked(true);
  answer.status = static_cast<int>(header->result_int());
  answer.keep = header->keep_alive();
  answer.out = 0;
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
  stream_.expires_after(server_.limits_.read_timeout);
  http::async_write_header(stream_, *serializer,
                           [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t n) {
                             self->request_.answer.out += n;
                             if (ec) return self->StreamFailed();
                             self->WritePiece();
                           });
}

void Connection::WritePiece() {
  AnswerState& answer = request_.answer;
  bool more = false;
  try {
    do {
      more = answer.stream->Next(answer.piece);
    } while (more && answer.piece.empty());
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the upload page's answer failed: ", e.what());
    return StreamFailed();
  }
  auto done = [self = shared_from_this(), more](beast::error_code ec, std::size_t n) {
    AnswerState& answer = self->request_.answer;
    answer.out += n;
    if (ec) return self->StreamFailed();
    if (more) return self->WritePiece();
    answer.stream.reset();
    self->busy_ = false;
    self->Finish(answer.status, answer.out, nullptr);
    if (!answer.keep || self->server_.Stopping()) return self->Shutdown();
    self->ReadHeader();
  };
  stream_.expires_after(server_.limits_.read_timeout);
  if (!more && answer.chunked) return asio::async_write(stream_, http::make_chunk_last(), std::move(done));
  if (!more) return done({}, 0);
  if (answer.chunked) return asio::async_write(stream_, http::make_chunk(asio::buffer(answer.piece)), std::move(done));
  asio::async_write(stream_, asio::buffer(answer.piece), std::move(done));
}

void Connection::StreamFailed() {
  request_.answer.stream.reset();
  busy_ = false;
  Finish(kClosed, request_.answer.out, "answer not delivered");
  Close();
}

// Stops sending, then reads and drops what the client still sends, so that
// it sees the answer rather than a reset connection.
void Connection::Drain() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  request_.drain_deadline = Clock::now() + kDrainTime;
  DrainSome();
}

void Connection::DrainSome() {
  if (request_.drained > kDrainBytes || Clock::now() >= request_.drain_deadline) return Close();
  stream_.expires_at(request_.drain_deadline);
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->request_.drained += n;
    if (ec) return self->Close();
    self->DrainSome();
  });
}

void Connection::Shutdown() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  Close();
}

void Connection::Close() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
  body_timer_.cancel();
  Uncount();
}

}  // namespace pallun::host::serve
