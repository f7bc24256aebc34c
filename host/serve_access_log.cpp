// The access log of `pallun serve`: one line per request on standard error,
// as text or as one JSON object.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "host/serve_http.h"
#include "host/serve_impl.h"

namespace pallun::host::serve {

using Connection = Server::Impl::Connection;

namespace {
// A method is a short token; a longer one is cut in the log.
constexpr std::size_t kLoggedMethodBytes = 32;
}  // namespace

// One access-log line per request: no body content, no cookie values. A
// request that got no answer is logged as "closed".
void Connection::Finish(int status, std::size_t bytes_out, const char* note) {
  if (!request_.counted) return;
  Uncount();
  ServeMetrics().CountRequest(status);
  if (!server_.limits_.access_log) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - request_.started).count();
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The fields a client sends are escaped and capped (a cut one ends in
  // "%..."), so the line is never cut and ends with the status and session.
  const std::string method = LogField(request_.method, kLoggedMethodBytes);
  // A body that did not come whole (cancelled, timed out, refused on the
  // way) is logged with the bytes that did come.
  const std::uint64_t in =
      request_.body.direct_done ? request_.body_bytes : std::max(request_.body_bytes, request_.body.received);
  if (server_.limits_.json_log) {
    try {
      nlohmann::ordered_json line = {{"time", when},
                                     {"client", request_.client},
                                     {"method", method},
                                     {"path", request_.path},
                                     {"in", in},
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
  char figures[96];
  std::snprintf(figures, sizeof figures, " in=%llu out=%zu %.1fms session=", static_cast<unsigned long long>(in),
                bytes_out, ms);
  std::string line;
  try {
    line.reserve(160 + request_.client.size() + method.size() + request_.path.size() + request_.session_label.size());
    line.append(when).append(" ").append(request_.client).append(" ").append(method).append(" ");
    line.append(request_.path).append(" ").append(code).append(figures).append(request_.session_label);
    if (note) line.append(" ").append(note);
  } catch (const std::exception& e) {
    server_.Log("pallun serve: an access-log line failed: ", e.what());
    return;
  }
  server_.Log(line.c_str(), nullptr);
}

}  // namespace pallun::host::serve
