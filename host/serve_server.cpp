#include "host/serve_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <algorithm>
#include <array>
#include <limits>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/serve_sessions.h"

namespace pallun::host::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

namespace {

// After a refusal, the rest of an unread body is read and dropped for a while
// so that the client, still sending, gets to see the answer.
constexpr std::chrono::seconds kDrainTime{5};
constexpr std::uint64_t kDrainBytes = 1ull << 30;

const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// A path as the log shows it: printable ASCII, the rest as %XX, at most 200 bytes.
std::string LoggedPath(beast::string_view target) {
  std::string out;
  for (char ch : target.substr(0, target.find('?'))) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (out.size() >= 200) {
      out += "...";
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

bool WantsJson(const http::request_header<>& header) {
  std::string accept(header[http::field::accept]);
  std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char c) { return std::tolower(c); });
  return accept.find("application/json") != std::string::npos;
}

}  // namespace

class Server::Impl {
 public:
  Impl(posix::PosixPlatform& platform, PageSettings settings, std::string charset, ServerLimits limits)
      : platform_(platform),
        settings_(std::move(settings)),
        charset_(std::move(charset)),
        limits_(limits),
        pages_(std::max(2u, std::thread::hardware_concurrency())),
        sessions_(pages_.get_executor(), {limits.session_timeout, 100000}),
        acceptor_(io_),
        signals_(io_, SIGINT, SIGTERM),
        sweep_(io_) {}

  tcp::endpoint Listen(const tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
  }

  void Run();

  // ------------------------------------------------ used by connections
  class Connection;

  posix::PosixPlatform& platform_;
  const PageSettings settings_;
  const std::string charset_;
  const ServerLimits limits_;

  asio::io_context io_;
  asio::thread_pool pages_;
  SessionTable sessions_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer sweep_;

  std::atomic<std::size_t> active_requests_{0};
  std::mutex mutex_;  // guards stopping_ and connections_
  bool stopping_ = false;
  std::uint64_t next_connection_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::mutex log_mutex_;

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

 private:
  void Accept();
  void Sweep();
  void OnSignal(int signal);
};

// One client connection: its requests one after another (keep-alive), each
// read, then answered by a page or a refusal.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), stream_(std::move(socket)), id_(id) {}
  ~Connection() {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.connections_.erase(id_);
  }

  void Start() {
    buffer_.reserve(64 * 1024);  // bodies are read 64 KiB at a time
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // At shutdown: a connection between requests is closed now; a request
  // already under way is read, served and answered, then the connection closes.
  void StopIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->counted_ && !self->busy_) self->Close();
    });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(server_.limits_.max_header_bytes);
    // No limit while the header is read: the body's size is judged after it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    method_.clear();
    path_ = "-";
    session_label_ = "-";
    body_bytes_ = 0;
    keep_alive_ = true;
    new_token_.reset();
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    started_ = Clock::now();
    if (ec == http::error::header_limit) {
      Count();
      return Refuse(431, "请求头太大", "请求头超过了上限。");
    }
    if (ec) {
      // A closed, silent or timed-out connection before a whole header: nothing to answer.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::eof || buffer_.size() == 0)
        return Close();
      Count();
      return Refuse(400, "请求无效", "无法解析这个 HTTP 请求。");
    }
    const auto& header = parser_->get();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    method_ = std::string(header.method_string());
    path_ = LoggedPath(header.target());
    const std::size_t active = Count();

    if (server_.Stopping()) return Refuse(503, "服务正在停止", "服务器正在停止，请稍后再试。");
    if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > server_.limits_.max_header_fields)
      return Refuse(431, "请求头太多", "请求头的字段数超过了上限。");
    if (active > server_.limits_.max_concurrent)
      return Refuse(503, "服务繁忙", "同时处理的请求已达上限，请稍后再试。");

    beast::string_view target = header.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    const bool get = header.method() == http::verb::get;
    const bool post = header.method() == http::verb::post;
    if (path == "/") {
      if (!get) return Refuse(405, "方法不允许", "这个地址只接受 GET。", "GET");
      return ServeForm();
    }
    if (path == "/upload") {
      if (!post) return Refuse(405, "方法不允许", "这个地址只接受 POST。", "POST");
      return StartUpload();
    }
    return Refuse(404, "找不到页面", "这个地址没有页面。");
  }

  // A request under way: counted against the cap until it is answered.
  std::size_t Count() {
    counted_ = true;
    return ++server_.active_requests_;
  }

  void ServeForm() {
    auto lease = server_.sessions_.Acquire(SessionCookie());
    server_.sessions_.Release(lease.session);
    session_label_ = lease.session->id;
    new_token_ = lease.new_token;
    PageOutput page = FormPage(server_.platform_, server_.settings_, server_.charset_);
    // A GET that carries a body is answered, then the connection closes.
    if (!parser_->is_done()) keep_alive_ = false;
    Send(MakeResponse(http::status::ok, std::move(page)), !parser_->is_done());
  }

  std::optional<std::string_view> SessionCookie() { return SessionCookie(parser_->get()); }
  std::optional<std::string_view> SessionCookie(const http::request_header<>& header) {
    for (auto it = header.find(http::field::cookie); it != header.end() && it->name() == http::field::cookie;
         ++it) {
      beast::string_view value = it->value();
      if (auto v = CookieValue(std::string_view(value.data(), value.size()), server_.sessions_.cookie_name()))
        return v;
    }
    return std::nullopt;
  }

  void StartUpload() {
    const std::uint64_t max = server_.limits_.max_request;
    if (auto length = parser_->content_length(); length && *length > max) return RefuseTooLarge();
    parser_->body_limit(max);  // a chunked body is stopped when it grows past the limit
    const auto& header = parser_->get();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
      stream_.expires_after(server_.limits_.read_timeout);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void RefuseTooLarge() {
    const Text limit = server_.platform_.FormatNumber2(static_cast<double>(server_.limits_.max_request) / 1048576.0);
    Refuse(413, "请求太大", "这次上传的内容超过了每次请求 " + posix::ToUtf8(limit) + " MiB 的上限，没有被接收。");
  }

  // Reads the body into the parser's one buffer; each read may stall for the
  // read timeout at most.
  void ReadBody() {
    if (parser_->is_done()) return OnBody();
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->RefuseTooLarge();
                            if (ec) {
                              const bool timeout = ec == beast::error::timeout;
                              self->Finish(timeout ? 408 : 400, 0, timeout ? "body timed out" : "body not complete");
                              return self->Close();
                            }
                            self->ReadBody();
                          });
  }

  void OnBody() {
    auto message = parser_->release();
    // The body moves into shared storage without a copy; the page's values
    // are views into it.
    auto storage = std::make_shared<std::string>(std::move(message.body()));
    body_bytes_ = storage->size();
    const auto* data = reinterpret_cast<const unsigned char*>(storage->data());
    Bytes body(std::shared_ptr<const void>(storage, data), data, storage->size());
    const bool json = WantsJson(message);
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    parser_.reset();

    const std::optional<std::string_view> token = SessionCookie(message);
    SessionTable::Lease lease = server_.sessions_.Acquire(token);
    session_label_ = lease.session->id;
    new_token_ = lease.new_token;
    busy_ = true;

    // The session's pages run one at a time on the pool; the connection waits
    // for its answer. The work guard keeps the network threads running until
    // the answer is written.
    auto guard = asio::make_work_guard(server_.io_);
    asio::post(lease.session->pages, [self = shared_from_this(), session = lease.session, body = std::move(body),
                                      json, guard = std::move(guard)]() mutable {
      Response response;
      try {
        PageOutput page = UploadPage(self->server_.platform_, self->server_.settings_, self->server_.charset_,
                                     std::move(body), session->id, json);
        response = self->MakeResponse(http::status::ok, std::move(page));
      } catch (const std::exception& e) {
        self->server_.Log(std::string("pallun serve: the upload page failed: ") + e.what());
        response = self->MakeResponse(
            http::status::internal_server_error,
            MessagePage(self->server_.platform_, self->server_.charset_, 500, "服务器错误", "上传页面运行失败。"));
      }
      body = Bytes();
      self->server_.sessions_.Release(session);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response), guard = std::move(guard)]() mutable {
        self->Send(std::move(response), false);
      });
    });
  }

  Response MakeResponse(http::status status, PageOutput page) {
    Response response{status, version_};
    response.set(http::field::server, "pallun");
    response.set(http::field::content_type, page.content_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy", kSecurityPolicy);
    if (new_token_) {
      response.set(http::field::set_cookie,
                   server_.sessions_.cookie_name() + "=" + *new_token_ + "; Path=/; HttpOnly; SameSite=Lax");
    }
    response.body() = std::move(page.body);
    return response;
  }

  // Answers a request that is not served; a body still unread is dropped and
  // the connection closes.
  void Refuse(int status, const char* title, const std::string& text, const char* allow = nullptr) {
    if (parser_ && parser_->is_header_done()) version_ = parser_->get().version();
    Response response = MakeResponse(static_cast<http::status>(status),
                                     MessagePage(server_.platform_, server_.charset_, status, title, text));
    if (allow) response.set(http::field::allow, allow);
    const bool unread_body = parser_ && (!parser_->is_header_done() || !parser_->is_done());
    if (unread_body || status >= 500 || status == 413 || status == 431 || status == 400) keep_alive_ = false;
    Send(std::move(response), unread_body);
  }

  void Send(Response response, bool drain) {
    busy_ = true;
    const bool stopping = server_.Stopping();
    response.keep_alive(keep_alive_ && !stopping);
    response.prepare_payload();
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_write(stream_, *response_, [self = shared_from_this(), drain](beast::error_code ec, std::size_t n) {
      self->busy_ = false;
      const int status = static_cast<int>(self->response_->result_int());
      const bool keep = self->response_->keep_alive();
      self->response_.reset();
      self->Finish(status, n, nullptr);
      if (ec) return self->Close();
      if (drain) return self->Drain();
      if (!keep) return self->Shutdown();
      self->ReadHeader();
    });
  }

  // One access-log line per request: no body content, no cookie values.
  void Finish(int status, std::size_t bytes_out, const char* note) {
    if (!counted_) return;
    counted_ = false;
    --server_.active_requests_;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %s %d in=%llu out=%zu %.1fms session=%s%s%s", when,
                  method_.empty() ? "-" : method_.c_str(), path_.c_str(), status,
                  static_cast<unsigned long long>(body_bytes_), bytes_out, ms, session_label_.c_str(),
                  note ? " " : "", note ? note : "");
    server_.Log(line);
  }

  // Stops sending, then reads and drops what the client still sends, so that
  // it sees the answer rather than a reset connection.
  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_deadline_ = Clock::now() + kDrainTime;
    DrainSome();
  }

  void DrainSome() {
    if (drained_ > kDrainBytes || Clock::now() >= drain_deadline_) return Close();
    stream_.expires_at(drain_deadline_);
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec) return self->Close();
      self->DrainSome();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (counted_) {
      counted_ = false;
      --server_.active_requests_;
    }
  }

  Impl& server_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool busy_ = false;
  bool counted_ = false;
  std::optional<std::string> new_token_;
  Clock::time_point started_ = Clock::now();
  std::string method_;
  std::string path_ = "-";
  std::string session_label_ = "-";
  std::uint64_t body_bytes_ = 0;
  Clock::time_point drain_deadline_;
  std::uint64_t drained_ = 0;
  std::array<char, 65536> scratch_;
};

void Server::Impl::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && connections_.size() < limits_.max_connections) {
          const std::uint64_t id = next_connection_++;
          connection = std::make_shared<Connection>(*this, std::move(socket), id);
          connections_.emplace(id, connection);
        }
      }
      if (connection) {
        connection->Start();
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    Accept();
  });
}

void Server::Impl::Sweep() {
  sweep_.expires_after(std::chrono::minutes(1));
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    sessions_.Sweep();
    Sweep();
  });
}

void Server::Impl::OnSignal(int signal) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  Log(std::string("pallun serve: ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
      ": stopping; running pages finish first (a second signal stops at once)");
  beast::error_code ignored;
  acceptor_.close(ignored);
  sweep_.cancel();
  // Removing the handlers restores the default action for a second signal.
  signals_.clear(ignored);
  for (auto& c : open) c->StopIfIdle();
}

void Server::Impl::Run() {
  signals_.async_wait([this](beast::error_code ec, int signal) {
    if (!ec) OnSignal(signal);
  });
  Accept();
  Sweep();
  const unsigned io_threads = 2;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
  pages_.join();
}

Server::Server(posix::PosixPlatform& platform, PageSettings settings, std::string charset, ServerLimits limits)
    : impl_(std::make_unique<Impl>(platform, std::move(settings), std::move(charset), limits)) {}

Server::~Server() = default;

tcp::endpoint Server::Listen(const tcp::endpoint& endpoint) { return impl_->Listen(endpoint); }

void Server::Run() { impl_->Run(); }

}  // namespace pallun::host::serve
