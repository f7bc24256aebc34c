/*
 * Serves the rendered metrics text over a small HTTP listener. Listen opens the port, Start begins
 * the accept loop on the listener's strand, and each accepted socket gets a strand and a
 * MetricsSession that reads one request, answers and shuts down. A session lives through the
 * shared pointers its handlers hold; the listener's handlers hold a bare this, so the listener
 * must outlive them. Start before Listen finds the acceptor closed and does nothing.
 */
#include "host/serve_metrics_listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace pallun::host::serve {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// One connection: a request header of 8 KiB at most, no body, one answer.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  // Only a reference to render is kept, so the listener's own render_ must outlive the session.
  // With several threads on the io_context, sessions may call it at the same time.
  MetricsSession(tcp::socket socket, const std::function<std::string()>& render, std::chrono::seconds timeout)
      : stream_(std::move(socket)), render_(render), timeout_(timeout) {
    parser_.header_limit(8 * 1024);
    parser_.body_limit(0);
  }

  void Start() {
    stream_.expires_after(timeout_);
    // After a failed read nothing holds the session any longer, so the socket closes without an
    // answer.
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->Answer();
    });
  }

 private:
  void Answer() {
    const auto& request = parser_.get();
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->keep_alive(false);
    response->set(http::field::server, "pallun");
    response->set(http::field::cache_control, "no-store");
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    if (path != "/metrics") {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "not found\n";
    } else if (!get) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "GET, HEAD");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "method not allowed\n";
    } else {
      response->result(http::status::ok);
      response->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response->body() = render_();
    }
    response->prepare_payload();
    // Cleared only after prepare_payload has set Content-Length, so a HEAD answer states the
    // length a GET would have.
    if (request.method() == http::verb::head) response->body().clear();
    stream_.expires_after(timeout_);
    // async_write does not copy the message; the captured response keeps it alive until the write
    // is over.
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  beast::tcp_stream stream_;
  const std::function<std::string()>& render_;
  std::chrono::seconds timeout_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

}  // namespace

// strand_ has to be declared before acceptor_ and retry_, since both are built on it.
MetricsListener::MetricsListener(boost::asio::io_context& io, std::function<std::string()> render,
                                 std::chrono::seconds timeout)
    : io_(io),
      render_(std::move(render)),
      timeout_(timeout),
      strand_(boost::asio::make_strand(io)),
      acceptor_(strand_),
      retry_(strand_) {}

// With port 0 the system picks the port, and the returned endpoint tells the caller which.
tcp::endpoint MetricsListener::Listen(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  return acceptor_.local_endpoint();
}

void MetricsListener::Start() {
  boost::asio::dispatch(strand_, [this] {
    if (acceptor_.is_open()) Accept();
  });
}

void MetricsListener::Stop() {
  boost::asio::dispatch(strand_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
}

void MetricsListener::Accept() {
  acceptor_.async_accept(boost::asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    // The second test covers an accept that succeeded just before Stop closed the acceptor: its
    // handler still runs, with no error.
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of file descriptors, say: wait a moment rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code wait) {
        if (!wait && acceptor_.is_open()) Accept();
      });
      return;
    }
    try {
      std::make_shared<MetricsSession>(std::move(socket), render_, timeout_)->Start();
    } catch (const std::exception&) {
      // The socket closes; the next connection is served.
    }
    Accept();
  });
}

}  // namespace pallun::host::serve
