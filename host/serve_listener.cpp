// The listener of `pallun serve`: the accept loop, the cap on connections,
// the session sweep, the signals that stop the server, and the threads.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// Open files kept free for the pages and the server itself when the
// connection cap is set from the open-file limit. A page holds the written
// files whose contents its table reads back (PageSettings::max_held_files)
// and, besides them, a few more: its spool, the file being written and its
// folder, the temporary folder it keeps open, a copy's source, destination
// and folder.
constexpr std::size_t kFilesPerPageBesidesHeld = 8;
constexpr std::size_t kMostHeldFilesPerPage = 256;
constexpr std::size_t kFilesForServer = 64;

// The page pool: a thread for every upload that may be under way (a page
// waiting for body bytes blocks its thread), at least one per core.
std::size_t PageThreads(const ServerLimits& limits) {
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  return std::max(cores, std::min(kMostPageThreads, kRequestsPerPageSlot * limits.max_concurrent));
}

// Raises the soft open-file limit to the hard one; returns the soft limit
// (RLIM_INFINITY when there is none, or it cannot be read).
rlim_t RaiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return RLIM_INFINITY;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    // The kernel refuses an infinite open-file limit; a million is plenty.
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur;
}

// The pages' share of the open-file limit is at most half of it: each page
// thread keeps that share's part of it open at most, so that pages running
// at once never take the descriptors their clean-up needs.
PageSettings WithFileBudget(PageSettings settings, const ServerLimits& limits) {
  const rlim_t limit = RaiseFileLimit();
  std::size_t held = kMostHeldFilesPerPage;
  if (limit != RLIM_INFINITY) {
    const rlim_t share = limit / 2 > kFilesForServer ? limit / 2 - kFilesForServer : 0;
    const rlim_t per_page = share / PageThreads(limits);
    held = per_page > kFilesPerPageBesidesHeld
               ? static_cast<std::size_t>(std::min<rlim_t>(per_page - kFilesPerPageBesidesHeld, held))
               : 0;
  }
  settings.max_held_files = std::min(settings.max_held_files, held);
  return settings;
}

// After a failed accept (no free file descriptor, say) the next one waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Raises the soft open-file limit to the hard one and returns how many
// connections fit under it, at most `wanted`, with `reserve` files kept free.
std::size_t ConnectionCap(std::size_t wanted, std::size_t reserve, rlim_t* limit) {
  *limit = RaiseFileLimit();
  if (*limit == RLIM_INFINITY) return wanted;
  const rlim_t usable = *limit > 2 * reserve ? *limit - reserve : *limit / 2;
  return static_cast<std::size_t>(std::max<rlim_t>(1, std::min<rlim_t>(wanted, usable)));
}

// The page threads outnumber the cores, most of them waiting for body bytes;
// the allocator keeps one arena per core at most, as it would for a thread
// per core, rather than one per thread, each holding on to the memory its
// pages freed.
void LimitArenas() { mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))); }

}  // namespace

Server::Impl::Impl(posix::PosixPlatform& platform, PageSettings settings, std::string charset,
                   const ServerLimits& limits)
    : platform_(platform),
      settings_(WithFileBudget(std::move(settings), limits)),
      charset_(std::move(charset)),
      limits_(limits),
      pages_((LimitArenas(), PageThreads(limits))),
      sessions_(pages_.get_executor(), {limits.session_timeout, 100000}),
      clients_(limits.clients),
      control_(asio::make_strand(io_)),
      acceptor_(control_),
      signals_(control_, SIGINT, SIGTERM, SIGHUP),
      sweep_(control_),
      accept_retry_(control_),
      drain_(control_) {
  const std::size_t reserve =
      kFilesForServer + (settings_.max_held_files + kFilesPerPageBesidesHeld) * PageThreads(limits);
  rlim_t files = 0;
  max_connections_ = ConnectionCap(limits_.max_connections, reserve, &files);
  if (settings_.max_held_files < kMostHeldFilesPerPage) {
    Log("pallun serve: a page keeps at most " + std::to_string(settings_.max_held_files) +
        " written files open (open-file limit " + std::to_string(files) + ", " + std::to_string(PageThreads(limits)) +
        " page threads); the data of the files after them is kept in its spool too");
  }
  if (max_connections_ < limits_.max_connections) {
    Log("pallun serve: at most " + std::to_string(max_connections_) + " connections (open-file limit " +
        std::to_string(files) + ")");
  }
}

tcp::endpoint Server::Impl::Listen(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  return acceptor_.local_endpoint();
}

tcp::endpoint Server::Impl::ListenMetrics(const tcp::endpoint& endpoint) {
  metrics_ = std::make_unique<MetricsListener>(
      io_, [this] { return ServeMetrics().Render(active_requests_, sessions_.size(), sessions_.provisional()); },
      limits_.read_timeout);
  return metrics_->Listen(endpoint);
}

bool Server::Impl::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

std::optional<Clock::time_point> Server::Impl::StopDeadline() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_) return std::nullopt;
  return stopped_at_ + limits_.read_timeout;
}

namespace {

// Writes `text` as the characters of a JSON string (without the quotes).
void WriteJsonChars(const char* text) {
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      std::fputc('\\', stderr);
      std::fputc(c, stderr);
    } else if (c < 0x20) {
      std::fprintf(stderr, "\\u%04x", c);
    } else {
      std::fputc(c, stderr);
    }
  }
}

}  // namespace

void WriteLogLine(bool json, const char* line, const char* detail) noexcept {
  if (!detail) detail = "";
  // An access line is JSON already; every other line becomes one.
  if (!json || line[0] == '{') {
    std::fprintf(stderr, "%s%s\n", line, detail);
  } else {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "{\"time\":\"%s\",\"message\":\"", when);
    WriteJsonChars(line);
    WriteJsonChars(detail);
    std::fputs("\"}\n", stderr);
  }
  std::fflush(stderr);
}

void Server::Impl::Log(const char* line, const char* detail) noexcept {
  try {
    std::lock_guard<std::mutex> lock(log_mutex_);
    WriteLogLine(limits_.json_log, line, detail);
  } catch (...) {
  }
}

void Server::Impl::Waiting(Connection& connection, bool waiting) {
  if (connection.waiting_ == waiting) return;
  connection.waiting_ = waiting;
  if (waiting) {
    connection.waiting_at_ = waiting_.insert(waiting_.end(), connection.id_);
  } else {
    waiting_.erase(connection.waiting_at_);
  }
}

// The accept loop and everything below run on the control strand.
void Server::Impl::Accept() {
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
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
  std::string client;
  bool opened = false;  // counted for the client, and not yet handed to a connection
  try {
    beast::error_code ec_remote;
    const auto remote = socket.remote_endpoint(ec_remote).address();
    client = ClientKey(remote);
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection> shed;
    opened = !ec_remote && clients_.OpenConnection(client);
    if (opened) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Near the cap, the connection that has waited longest for a request
      // makes room for the new one: idle keep-alive connections cannot lock
      // new clients out.
      const std::size_t headroom = std::max<std::size_t>(1, max_connections_ / 16);
      if (connections_.size() + headroom >= max_connections_ && !waiting_.empty()) {
        // (One whose last reference has just gone leaves the list itself.)
        auto oldest = connections_.find(waiting_.front());
        if (oldest != connections_.end()) shed = oldest->second.lock();
        if (shed) Waiting(*shed, false);
      }
      if (!stopping_ && (connections_.size() < max_connections_ || shed)) {
        const std::uint64_t id = next_connection_++;
        connection = std::make_shared<Connection>(*this, std::move(socket), id, client, remote.to_string());
        opened = false;  // the connection gives it back when it goes
        connections_.emplace(id, connection);
      }
    }
    if (shed) shed->StopIfIdle();
    if (connection) connection->Start();
  } catch (const std::exception& e) {
    Log("pallun serve: a connection could not be set up: ", e.what());
  }
  if (opened) clients_.CloseConnection(client);
  // A socket not handed to a connection (over a cap, or one that could not
  // be set up) closes as this handler returns.
  Accept();
}

void Server::Impl::Sweep() {
  sweep_.expires_after(std::chrono::minutes(1));
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    try {
      sessions_.Sweep();
      clients_.Sweep();
    } catch (const std::exception& e) {
      Log("pallun serve: the session sweep failed: ", e.what());
    }
    Sweep();
  });
}

void Server::Impl::WaitSignals() {
  signals_.async_wait([this](beast::error_code ec, int signal) {
    if (!ec) OnSignal(signal);
  });
}

// SIGHUP reads the token file again and the server goes on. The first stop
// signal: /healthz turns to 503 at once, the stop follows the drain period.
// The handlers go then, so a second signal stops at once.
void Server::Impl::OnSignal(int signal) {
  // SIGHUP reads the token file again; the server goes on.
  if (signal == SIGHUP) {
    if (!limits_.tokens || !limits_.tokens->enabled()) {
      Log("pallun serve: SIGHUP: no --auth-token-file to read again", nullptr);
    } else if (const auto failure = limits_.tokens->Reload()) {
      Log("pallun serve: SIGHUP: the tokens stay as they were: ", failure->c_str());
    } else {
      Log("pallun serve: SIGHUP: read the token file again: " + std::to_string(limits_.tokens->size()) + " token(s)");
    }
    return WaitSignals();
  }
  draining_ = true;
  beast::error_code ignored;
  signals_.clear(ignored);
  if (limits_.drain.count() <= 0) return BeginStop(signal);
  Log(signal == SIGTERM ? "pallun serve: SIGTERM" : "pallun serve: SIGINT",
      ": /healthz answers 503 for the drain period, then the stop begins (a second signal stops at once)");
  drain_.expires_after(limits_.drain);
  drain_.async_wait([this, signal](beast::error_code) { BeginStop(signal); });
}

void Server::Impl::BeginStop(int signal) {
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
  if (metrics_) metrics_->Stop();
  for (auto& c : open) c->StopIfIdle();
}

void Server::Impl::Run() {
  asio::dispatch(control_, [this] {
    WaitSignals();
    Accept();
    if (metrics_) metrics_->Start();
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

Server::Server(posix::PosixPlatform& platform, PageSettings settings, std::string charset, const ServerLimits& limits)
    : impl_(std::make_unique<Impl>(platform, std::move(settings), std::move(charset), limits)) {}

Server::~Server() = default;

tcp::endpoint Server::Listen(const tcp::endpoint& endpoint) { return impl_->Listen(endpoint); }

tcp::endpoint Server::ListenMetrics(const tcp::endpoint& endpoint) { return impl_->ListenMetrics(endpoint); }

void Server::Run() { impl_->Run(); }

}  // namespace pallun::host::serve
