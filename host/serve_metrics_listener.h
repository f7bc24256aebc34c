// A listener of its own for GET /metrics (--metrics-listen): the main
// listener then no longer serves it, so a proxy in front of that one cannot
// expose it. Each connection gets one request, read within a timeout, and
// its answer; nothing else is served there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace pallun::host::serve {

class MetricsListener {
 public:
  MetricsListener(boost::asio::io_context& io, std::function<std::string()> render, std::chrono::seconds timeout);
  // Binds and listens; throws boost::system::system_error.
  boost::asio::ip::tcp::endpoint Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  void Start();
  void Stop();

 private:
  void Accept();
  boost::asio::io_context& io_;
  std::function<std::string()> render_;
  std::chrono::seconds timeout_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
};

}  // namespace pallun::host::serve
