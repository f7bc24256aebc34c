// The access log of `pallun serve`: one line per request on standard error,
// as text or as one JSON object.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "host/serve_impl.h"

namespace pallun::host::serve {

using Connection = Server::Impl::Connection;

// One access-log line per request: no body content, no cookie values. A
// request that got no answer is logged as "closed".
void Connection::Finish(int status, std::size_t bytes_out, const char* note) {
  if (!counted_) return;
  Uncount();
  ServeMetrics().CountRequest(status);
  if (!server_.limits_.access_log) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - request_.started).count();
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const char* method = request_.method.empty() ? "-" : request_.method.c_str();
  if (server_.limits_.json_log) {
    try {
      nlohmann::ordered_json line = {{"time", when},
                                     {"client", request_.client},
                                     {"method", method},
                                     {"path", request_.path},
                                     {"in", request_.body_bytes},
                                     {"out", bytes_out},
                                     {"ms", static_cast<double>(std::llround(ms * 10)) / 10},
                                     {"session", request_.session_label}};
      if (status == kClosed) {
        line["status"] = "closed";
      } else {
        line["status"] = status;
      }
      if (note) line["note"] = note;
      server_.Log(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (const std::exception& e) {
      server_.Log("pallun serve: an access-log line failed: ", e.what());
    }
    return;
  }
  char code[16];
  if (status == kClosed)
    std::snprintf(code, sizeof code, "closed");
  else
    std::snprintf(code, sizeof code, "%d", status);
  char line[512];
  std::snprintf(line, sizeof line, "%s %s %s %s %s in=%llu out=%zu %.1fms session=%s%s%s", when,
                request_.client.c_str(), method, request_.path.c_str(), code,
                static_cast<unsigned long long>(request_.body_bytes), bytes_out, ms, request_.session_label.c_str(),
                note ? " " : "", note ? note : "");
  server_.Log(line, nullptr);
}

}  // namespace pallun::host::serve
