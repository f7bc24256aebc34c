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

#include <sys/mman.h>
#include <sys/resource.h>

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

// A body must arrive at this rate on average, after a head start of the read
// timeout: a client that trickles bytes cannot hold a request slot for long.
constexpr std::uint64_t kMinBodyRate = 64 * 1024;  // bytes per second

// What a connection may hold of a request beyond its header: the chunk lines
// and trailers of a chunked body, which the parser's header limit does not
// cover, stop here instead of growing the buffer.
constexpr std::size_t kBufferSlack = 64 * 1024;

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

// Open files kept free for the pages (temporary and saved files) and the
// server itself when the connection cap is set from the open-file limit.
constexpr std::size_t kFilesPerPageThread = 4;
constexpr std::size_t kFilesForServer = 64;

// After a failed accept (no free file descriptor, say) the next one waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// The status logged for a request that was never answered.
constexpr int kClosed = 0;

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

// Raises the soft open-file limit to the hard one and returns how many
// connections fit under it, at most `wanted`, with `reserve` files kept free.
std::size_t ConnectionCap(std::size_t wanted, std::size_t reserve, rlim_t* limit) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    // The kernel refuses an infinite open-file limit; a million is plenty.
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  *limit = files.rlim_cur;
  if (files.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t usable = files.rlim_cur > 2 * reserve ? files.rlim_cur - reserve : files.rlim_cur / 2;
  return static_cast<std::size_t>(std::max<rlim_t>(1, std::min<rlim_t>(wanted, usable)));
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
        control_(asio::make_strand(io_)),
        acceptor_(control_),
        signals_(control_, SIGINT, SIGTERM),
        sweep_(control_),
        accept_retry_(control_) {
    const std::size_t reserve =
        kFilesForServer + kFilesPerPageThread * std::max(2u, std::thread::hardware_concurrency());
    rlim_t files = 0;
    max_connections_ = ConnectionCap(limits_.max_connections, reserve, &files);
    if (max_connections_ < limits_.max_connections) {
      Log("pallun serve: at most " + std::to_string(max_connections_) + " connections (open-file limit " +
          std::to_string(files) + ")");
    }
  }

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
  std::size_t max_connections_ = 0;

  asio::io_context io_;
  asio::thread_pool pages_;
  SessionTable sessions_;
  // The acceptor, the signals and the timers are used from their handlers
  // alone, all on this one strand, so a stop never races an accept or a sweep.
  asio::strand<asio::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer sweep_;
  asio::steady_timer accept_retry_;
  bool accept_failing_ = false;

  std::atomic<std::size_t> active_requests_{0};
  std::mutex mutex_;  // guards stopping_, stopped_at_ and connections_
  bool stopping_ = false;
  Clock::time_point stopped_at_;
  std::uint64_t next_connection_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::mutex log_mutex_;

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  // Once stopping, the time by which bodies still being read must be complete.
  std::optional<Clock::time_point> StopDeadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) return std::nullopt;
    return stopped_at_ + limits_.read_timeout;
  }
  void Log(const std::string& line) noexcept { Log(line.c_str(), nullptr); }
  // Allocates nothing, so it also serves when memory has run out.
  void Log(const char* line, const char* detail) noexcept {
    try {
      std::lock_guard<std::mutex> lock(log_mutex_);
      std::fprintf(stderr, "%s%s\n", line, detail ? detail : "");
      std::fflush(stderr);
    } catch (...) {
    }
  }

 private:
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Sweep();
  void OnSignal(int signal);
};

// One client connection: its requests one after another (keep-alive), each
// read, then answered by a page or a refusal.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server),
        stream_(std::move(socket)),
        id_(id),
        buffer_(server.limits_.max_header_bytes + kBufferSlack) {}
  ~Connection() {
    // A connection dropped by a failing handler still gives back its request slot.
    if (counted_) --server_.active_requests_;
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.connections_.erase(id_);
  }

  void Start() {
    buffer_.reserve(64 * 1024);  // bodies are read 64 KiB at a time
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // At shutdown: a connection between requests is closed now; a request
  // already under way is read (within the read timeout from now), served and
  // answered, then the connection closes.
  void StopIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->counted_ && !self->busy_) self->Close();
    });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    direct_body_.reset();
    direct_done_ = false;
    parser_->header_limit(server_.limits_.max_header_bytes);
    // No limit while the header is read: the body's size is judged after it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    method_.clear();
    path_ = "-";
    session_label_ = "-";
    body_bytes_ = 0;
    keep_alive_ = true;
    head_ = false;
    new_token_.reset();
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    started_ = Clock::now();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Count();
      return Refuse(431, "请求头太大", "请求头超过了上限。");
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
      return Refuse(400, "请求无效", "无法解析这个 HTTP 请求。");
    }
    const auto& header = parser_->get();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    method_ = std::string(header.method_string());
    path_ = LoggedPath(header.target());
    // HEAD is answered as GET would be, without the body.
    head_ = header.method() == http::verb::head;
    const std::size_t active = Count();

    if (server_.Stopping()) return Refuse(503, "服务正在停止", "服务器正在停止，请稍后再试。");
    if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > server_.limits_.max_header_fields)
      return Refuse(431, "请求头太多", "请求头的字段数超过了上限。");
    if (active > server_.limits_.max_concurrent)
      return Refuse(503, "服务繁忙", "同时处理的请求已达上限，请稍后再试。");

    beast::string_view target = header.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    const bool get = header.method() == http::verb::get || head_;
    const bool post = header.method() == http::verb::post;
    if (path == "/") {
      if (!get) return Refuse(405, "方法不允许", "这个地址只接受 GET。", "GET, HEAD");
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
    Response response;
    try {
      auto lease = server_.sessions_.Acquire(SessionCookie());
      server_.sessions_.Release(lease.session);
      session_label_ = lease.session->id;
      new_token_ = lease.new_token;
      response = MakeResponse(http::status::ok, FormPage(server_.platform_, server_.settings_, server_.charset_));
    } catch (const std::exception& e) {
      server_.Log("pallun serve: the form page failed: ", e.what());
      return Refuse(500, "服务器错误", "表单页面生成失败。");
    }
    // A GET that carries a body is answered, then the connection closes.
    if (!parser_->is_done()) keep_alive_ = false;
    Send(std::move(response), !parser_->is_done());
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
    body_length_.reset();
    if (auto length = parser_->content_length()) body_length_ = *length;
    if (body_length_ && *body_length_ > max) return RefuseTooLarge();
    parser_->body_limit(max);  // a chunked body is stopped when it grows past the limit
    body_started_ = Clock::now();
    body_read_ = 0;
    direct_body_.reset();
    direct_filled_ = 0;
    // A body of a known length goes straight into one buffer of that length:
    // no copy out of the connection's buffer, no zero-fill, no regrowth.
    // Chunked bodies, and empty ones, stay with the parser.
    if (body_length_ && *body_length_ > 0 && !parser_->chunked() && !parser_->is_done()) {
      try {
        direct_body_ = BodyBuffer(static_cast<std::size_t>(*body_length_));
      } catch (const std::bad_alloc&) {
        server_.Log("pallun serve: no memory for a body of ", std::to_string(*body_length_).c_str());
        return Refuse(500, "服务器错误", "没有足够的内存接收这次上传。");
      }
      // What came with the header already is the body's start.
      const std::size_t have = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(*body_length_));
      asio::buffer_copy(asio::buffer(direct_body_.get(), have), buffer_.data());
      buffer_.consume(have);
      direct_filled_ = have;
    }
    const auto& header = parser_->get();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
      stream_.expires_after(server_.limits_.read_timeout);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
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

  void RefuseTooLarge() {
    const Text limit = server_.platform_.FormatNumber2(static_cast<double>(server_.limits_.max_request) / 1048576.0);
    Refuse(413, "请求太大", "这次上传的内容超过了每次请求 " + posix::ToUtf8(limit) + " MiB 的上限，没有被接收。");
  }

  // When the body must be complete: the read timeout plus its length at the
  // minimum rate (for a chunked body, what has come so far and one more
  // second's worth, so never more than for the largest body); once the server
  // stops, the read timeout from then at most.
  Clock::time_point BodyDeadline() const {
    const std::uint64_t max = server_.limits_.max_request;
    const std::uint64_t expected = body_length_ ? *body_length_ : std::min(max, body_read_ + kMinBodyRate);
    const auto allowance = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(expected) / static_cast<double>(kMinBodyRate)));
    Clock::time_point deadline = body_started_ + server_.limits_.read_timeout + allowance;
    if (auto stop = server_.StopDeadline()) deadline = std::min(deadline, *stop);
    return deadline;
  }

  // Reads the body into the parser's one buffer; a read may stall for the
  // read timeout at most, and the whole body must arrive by its deadline.
  void ReadBody() {
    if (direct_body_) return ReadDirectBody();
    if (parser_->is_done()) return OnBody();
    stream_.expires_at(std::min(BodyDeadline(), Clock::now() + server_.limits_.read_timeout));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->body_read_ += n;
                            if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
                              return self->RefuseTooLarge();
                            if (ec) {
                              self->Finish(kClosed, 0,
                                           ec == beast::error::timeout ? "body timed out" : "body not complete");
                              return self->Close();
                            }
                            self->ReadBody();
                          });
  }

  // The body of a known length, read from the socket into its buffer; the
  // same timeouts as for the parser's reads.
  void ReadDirectBody() {
    const std::size_t length = static_cast<std::size_t>(*body_length_);
    if (direct_filled_ == length) return OnBody();
    stream_.expires_at(std::min(BodyDeadline(), Clock::now() + server_.limits_.read_timeout));
    const std::size_t want = std::min(kBodyReadSize, length - direct_filled_);
    stream_.async_read_some(asio::buffer(direct_body_.get() + direct_filled_, want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->body_read_ += n;
                              self->direct_filled_ += n;
                              if (ec && self->direct_filled_ < static_cast<std::size_t>(*self->body_length_)) {
                                self->Finish(kClosed, 0,
                                             ec == beast::error::timeout ? "body timed out" : "body not complete");
                                return self->Close();
                              }
                              self->ReadDirectBody();
                            });
  }

  void OnBody() {
    auto message = parser_->release();
    // The body moves into shared storage without a copy; the page's values
    // are views into it.
    Bytes body;
    if (direct_body_) {
      const unsigned char* data = direct_body_.get();
      body = Bytes(std::shared_ptr<const void>(std::move(direct_body_), data), data, direct_filled_);
      direct_done_ = true;
    } else {
      auto storage = std::make_shared<std::string>(std::move(message.body()));
      const auto* data = reinterpret_cast<const unsigned char*>(storage->data());
      body = Bytes(std::shared_ptr<const void>(storage, data), data, storage->size());
    }
    body_bytes_ = body.size();
    const bool json = WantsJson(message);
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    parser_.reset();

    SessionTable::Lease lease;
    try {
      lease = server_.sessions_.Acquire(SessionCookie(message));
    } catch (const std::exception& e) {
      server_.Log("pallun serve: no session for the upload: ", e.what());
      return Refuse(500, "服务器错误", "无法建立会话。");
    }
    session_label_ = lease.session->id;
    new_token_ = lease.new_token;
    busy_ = true;

    // The session's pages run one at a time on the pool; the connection waits
    // for its answer. The work guard keeps the network threads running until
    // the answer is written. Nothing escapes the task: a page that fails, or
    // a failure while making its answer, is answered with 500.
    auto guard = asio::make_work_guard(server_.io_);
    asio::post(lease.session->pages, [self = shared_from_this(), session = lease.session, body = std::move(body),
                                      json, guard = std::move(guard)]() mutable {
      std::optional<Response> response;
      try {
        PageOutput page = UploadPage(self->server_.platform_, self->server_.settings_, self->server_.charset_,
                                     std::move(body), session->id, json);
        response = self->MakeResponse(http::status::ok, std::move(page));
      } catch (const std::exception& e) {
        self->server_.Log("pallun serve: the upload page failed: ", e.what());
      } catch (...) {
        self->server_.Log("pallun serve: the upload page failed", nullptr);
      }
      body = Bytes();
      try {
        self->server_.sessions_.Release(session);
        asio::post(self->stream_.get_executor(),
                   [self, response = std::move(response), guard = std::move(guard)]() mutable {
                     if (response) return self->Send(std::move(*response), false);
                     self->Refuse(500, "服务器错误", "上传页面运行失败。");
                   });
      } catch (...) {
        // Without an answer the connection closes once its last reference goes.
        self->server_.Log("pallun serve: the upload page could not be answered", nullptr);
      }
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
  // the connection closes. When even the page cannot be made, a bare 500 is
  // sent, or at the very least the connection closes.
  void Refuse(int status, const char* title, const std::string& text, const char* allow = nullptr) {
    const bool unread_body =
        parser_ && (!parser_->is_header_done() || (!parser_->is_done() && !direct_done_));
    if (unread_body || status >= 500 || status == 413 || status == 431 || status == 400) keep_alive_ = false;
    try {
      if (parser_ && parser_->is_header_done()) version_ = parser_->get().version();
      Response response = MakeResponse(static_cast<http::status>(status),
                                       MessagePage(server_.platform_, server_.charset_, status, title, text));
      if (allow) response.set(http::field::allow, allow);
      return Send(std::move(response), unread_body);
    } catch (const std::exception& e) {
      server_.Log("pallun serve: a refusal page failed: ", e.what());
    }
    keep_alive_ = false;
    try {
      Response response{http::status::internal_server_error, version_};
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "500 Internal Server Error\n";
      return Send(std::move(response), unread_body);
    } catch (...) {
    }
    Finish(kClosed, 0, "no answer could be made");
    Close();
  }

  void Send(Response response, bool drain) {
    busy_ = true;
    const bool stopping = server_.Stopping();
    response.keep_alive(keep_alive_ && !stopping);
    response.prepare_payload();
    // The answer to HEAD keeps its Content-Length and drops the body.
    if (head_) response.body().clear();
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(server_.limits_.read_timeout);
    http::async_write(stream_, *response_, [self = shared_from_this(), drain](beast::error_code ec, std::size_t n) {
      self->busy_ = false;
      const int status = static_cast<int>(self->response_->result_int());
      const bool keep = self->response_->keep_alive();
      self->response_.reset();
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

  // One access-log line per request: no body content, no cookie values. A
  // request that got no answer is logged as "closed".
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
    char code[16];
    if (status == kClosed)
      std::snprintf(code, sizeof code, "closed");
    else
      std::snprintf(code, sizeof code, "%d", status);
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %s %s in=%llu out=%zu %.1fms session=%s%s%s", when,
                  method_.empty() ? "-" : method_.c_str(), path_.c_str(), code,
                  static_cast<unsigned long long>(body_bytes_), bytes_out, ms, session_label_.c_str(),
                  note ? " " : "", note ? note : "");
    server_.Log(line, nullptr);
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
  bool head_ = false;
  bool busy_ = false;
  bool counted_ = false;
  std::optional<std::string> new_token_;
  Clock::time_point started_ = Clock::now();
  std::string method_;
  std::string path_ = "-";
  std::string session_label_ = "-";
  std::uint64_t body_bytes_ = 0;
  std::optional<std::uint64_t> body_length_;
  Clock::time_point body_started_;
  std::uint64_t body_read_ = 0;
  // The body of a known length as it arrives, and how much of it has come.
  std::shared_ptr<unsigned char> direct_body_;
  std::size_t direct_filled_ = 0;
  bool direct_done_ = false;
  Clock::time_point drain_deadline_;
  std::uint64_t drained_ = 0;
  std::array<char, 65536> scratch_;
};

// The accept loop and everything below run on the control strand.
void Server::Impl::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of file descriptors, say: wait a moment rather than spin, and say
    // so once until accepting works again.
    try {
      if (!accept_failing_) {
        accept_failing_ = true;
        Log("pallun serve: cannot accept a connection (" + ec.message() + "); retrying every 100 ms");
      }
      accept_retry_.expires_after(kAcceptRetry);
      accept_retry_.async_wait([this](beast::error_code wait) {
        if (!wait && acceptor_.is_open()) Accept();
      });
    } catch (const std::exception& e) {
      Log("pallun serve: the accept loop stopped: ", e.what());
    }
    return;
  }
  accept_failing_ = false;
  try {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_ && connections_.size() < max_connections_) {
        const std::uint64_t id = next_connection_++;
        connection = std::make_shared<Connection>(*this, std::move(socket), id);
        connections_.emplace(id, connection);
      }
    }
    if (connection) connection->Start();
  } catch (const std::exception& e) {
    Log("pallun serve: a connection could not be set up: ", e.what());
  }
  // A connection over the cap (or one that could not be set up) closes here.
  beast::error_code ignored;
  socket.close(ignored);
  Accept();
}

void Server::Impl::Sweep() {
  sweep_.expires_after(std::chrono::minutes(1));
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    try {
      sessions_.Sweep();
    } catch (const std::exception& e) {
      Log("pallun serve: the session sweep failed: ", e.what());
    }
    Sweep();
  });
}

void Server::Impl::OnSignal(int signal) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopped_at_ = Clock::now();
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  Log(signal == SIGTERM ? "pallun serve: SIGTERM" : "pallun serve: SIGINT",
      ": stopping; running pages finish first (a second signal stops at once)");
  beast::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  sweep_.cancel();
  // Removing the handlers restores the default action for a second signal.
  signals_.clear(ignored);
  for (auto& c : open) c->StopIfIdle();
}

void Server::Impl::Run() {
  asio::dispatch(control_, [this] {
    signals_.async_wait([this](beast::error_code ec, int signal) {
      if (!ec) OnSignal(signal);
    });
    Accept();
    Sweep();
  });
  // A handler that throws is logged and the network thread goes on serving.
  auto serve = [this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        Log("pallun serve: a request handler failed: ", e.what());
      } catch (...) {
        Log("pallun serve: a request handler failed", nullptr);
      }
    }
  };
  const unsigned io_threads = 2;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back(serve);
  serve();
  for (auto& t : threads) t.join();
  pages_.join();
}

Server::Server(posix::PosixPlatform& platform, PageSettings settings, std::string charset, ServerLimits limits)
    : impl_(std::make_unique<Impl>(platform, std::move(settings), std::move(charset), limits)) {}

Server::~Server() = default;

tcp::endpoint Server::Listen(const tcp::endpoint& endpoint) { return impl_->Listen(endpoint); }

void Server::Run() { impl_->Run(); }

}  // namespace pallun::host::serve
