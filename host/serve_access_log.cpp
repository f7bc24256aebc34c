// The access log of `pallun serve`: one line per request on standard error.
#include <cstdio>
#include <ctime>

#include "host/serve_impl.h"

namespace pallun::host::serve {

using Connection = Server::Impl::Connection;

// One access-log line per request: no body content, no cookie values. A
// request that got no answer is logged as "closed".
void Connection::Finish(int status, std::size_t bytes_out, const char* note) {
  if (!counted_) return;
  counted_ = false;
  --server_.active_requests_;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - request_.started).count();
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
                request_.method.empty() ? "-" : request_.method.c_str(), request_.path.c_str(), code,
                static_cast<unsigned long long>(request_.body_bytes), bytes_out, ms, request_.session_label.c_str(),
                note ? " " : "", note ? note : "");
  server_.Log(line, nullptr);
}

}  // namespace pallun::host::serve
