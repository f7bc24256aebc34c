// The HTTP side of `pallun serve`, on Boost.Beast and Asio: connections on a
// few network threads, pages on a thread pool, one page at a time per session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/serve_auth.h"
#include "host/serve_clients.h"
#include "host/serve_hooks.h"
#include "host/serve_page.h"

namespace pallun::host::serve {

struct ServerLimits {
  // Largest request body; a larger one is refused with 413 before it is read.
  std::uint64_t max_request = 100ull << 20;
  // Largest request header, in bytes, and the most header fields.
  std::uint32_t max_header_bytes = 16 * 1024;
  std::size_t max_header_fields = 100;
  // How long a request header may take, and how long a body or a response
  // may stall; a slow client is disconnected.
  std::chrono::seconds read_timeout{30};
  // Upload pages working at once (not those waiting for body bytes, nor
  // answers waiting for their readers); an upload beyond it, or beyond
  // kRequestsPerPageSlot times it of requests under way, is answered with 503.
  std::size_t max_concurrent = 32;
  // Open connections; one more is closed at once. Near the cap, the
  // connection that has waited longest for a request is closed for each new one.
  std::size_t max_connections = 1024;
  std::chrono::seconds session_timeout = std::chrono::minutes(20);
  // After `body_grace`, a body must have come at `min_body_rate` bytes per
  // second on average since it began (0: no minimum); slower ones get 408.
  std::uint64_t min_body_rate = 16 * 1024;
  std::chrono::seconds body_grace{10};
  // The most parts a multipart body may have (0: no limit); more get 413.
  std::size_t max_parts = 10000;
  // Per client address: connections, requests under way, new sessions.
  ClientLimits clients;
  // Host names besides the listening address that POST /upload accepts.
  std::vector<std::string> allowed_hosts;
  // The access log as text lines or as one JSON object per line.
  bool json_log = false;
  // After a stop signal, how long /healthz answers 503 "stopping" before the
  // listener closes, so that a load balancer stops sending requests first.
  std::chrono::seconds drain{5};
  bool access_log = true;  // off: no line per request (the fuzz target)
  // Behind a reverse proxy: the client address the log shows is the one the
  // proxy forwards (X-Real-IP, X-Forwarded-For), read only when this is set.
  bool trust_proxy = false;
  // The resumable road (/tus/): the largest upload (0: the page's MaxSize),
  // how long an unfinished upload is kept untouched, and whether its data
  // reaches the disk before an offset is acknowledged.
  std::uint64_t tus_max_size = 0;
  std::chrono::seconds tus_expire{24 * 60 * 60};
  bool tus_fsync = true;
  // --auth-token-file: the tokens uploads (and the files API) must carry;
  // none set (or an empty set) leaves them open. Read again on SIGHUP.
  std::shared_ptr<TokenSet> tokens;
  // --cors-origin: the other sites whose pages may upload.
  CorsPolicy cors;
  // --metrics-listen: /metrics is served on a listener of its own, not here.
  bool metrics_elsewhere = false;
  // --files-api: GET /files, GET and DELETE /files/NAME on the upload folder.
  bool files_api = false;
  // --hook-url / --hook-command: the hook's settings and the journal of its post events.
  std::shared_ptr<HookJournal> hooks;
};

// Writes one line of the server's log to standard error: as it is, or with
// `json` (--log-format json) as a JSON object {"time", "message"} unless it
// is one already, so that every line of the stream is JSON. Allocates nothing.
void WriteLogLine(bool json, const char* line, const char* detail = nullptr) noexcept;

class Server {
 public:
  Server(posix::PosixPlatform& platform, PageSettings settings, std::string charset, const ServerLimits& limits);
  ~Server();

  // Binds and listens; throws boost::system::system_error. Returns the bound
  // endpoint (port 0 picks a free port).
  boost::asio::ip::tcp::endpoint Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  // The listener of /metrics alone (--metrics-listen); the same failures.
  boost::asio::ip::tcp::endpoint ListenMetrics(const boost::asio::ip::tcp::endpoint& endpoint);
  // Serves until SIGINT or SIGTERM, then stops taking requests, lets running
  // pages finish and answers them, and returns.
  void Run();

  // The inside, declared in serve_impl.h and shared by the server's parts.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pallun::host::serve
