/*
 * Counts what the upload server does and renders the counts as the Prometheus text for /metrics.
 * The counters sit in one process-wide object that ServeMetrics hands out, while the gauges come
 * in as arguments because that object does not hold them. Render loads the counters one after
 * another, so a page made under load is not a snapshot of a single instant.
 */
#include "host/serve_metrics.h"

namespace pallun::host::serve {

void Metrics::CountRequest(int status) noexcept {
  // Slot 0 takes whatever is outside 0 to 599, which keeps the index inside the array: 404 lands
  // in slot 404, while 600 and -1 both count as closed.
  if (status < 0 || status >= kStatuses) status = 0;
  by_status_[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Render(std::size_t requests_in_flight, std::size_t live_sessions,
                            std::size_t provisional_sessions) const {
  std::string out;
  // The HELP and TYPE lines must come before their metric's samples. The help text goes in
  // unescaped, so it may hold no line break or backslash.
  auto metric = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  metric("pallun_requests_total", "counter", "Requests ended, by status (closed: no answer was sent).");
  for (int status = 0; status < kStatuses; ++status) {
    const std::uint64_t n = by_status_[static_cast<std::size_t>(status)].load(std::memory_order_relaxed);
    // A status not seen so far gets no line, so its series starts with its first request.
    if (n == 0) continue;
    out += "pallun_requests_total{status=\"" + (status == 0 ? std::string("closed") : std::to_string(status)) + "\"} " +
           std::to_string(n) + "\n";
  }
  metric("pallun_received_bytes_total", "counter", "Request body bytes received.");
  out += "pallun_received_bytes_total " + std::to_string(received_.load(std::memory_order_relaxed)) + "\n";
  metric("pallun_files_saved_total", "counter", "Files saved into the upload folder.");
  out += "pallun_files_saved_total " + std::to_string(saved_.load(std::memory_order_relaxed)) + "\n";
  metric("pallun_files_refused_total", "counter", "Files refused by the upload page.");
  out += "pallun_files_refused_total " + std::to_string(refused_.load(std::memory_order_relaxed)) + "\n";
  metric("pallun_requests_in_flight", "gauge", "Requests being read or served.");
  out += "pallun_requests_in_flight " + std::to_string(requests_in_flight) + "\n";
  metric("pallun_sessions", "gauge", "Live sessions.");
  out += "pallun_sessions " + std::to_string(live_sessions) + "\n";
  metric("pallun_sessions_provisional", "gauge",
         "Live sessions whose cookie has not come back yet (among pallun_sessions).");
  out += "pallun_sessions_provisional " + std::to_string(provisional_sessions) + "\n";
  return out;
}

Metrics& ServeMetrics() {
  static Metrics metrics;
  return metrics;
}

}  // namespace pallun::host::serve
