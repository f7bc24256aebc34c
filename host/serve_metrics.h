// The counters of `pallun serve` that GET /metrics shows, in the Prometheus
// text format. Every count is a relaxed atomic: any thread (network or page)
// may add to them without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pallun::host::serve {

class Metrics {
 public:
  // A request that ended: its status, or 0 for one that got no answer.
  void CountRequest(int status) noexcept;
  void CountBytesReceived(std::uint64_t bytes) noexcept { received_.fetch_add(bytes, std::memory_order_relaxed); }
  // Files an upload page saved into the upload folder, and files it refused.
  void CountFilesSaved(std::uint64_t files) noexcept { saved_.fetch_add(files, std::memory_order_relaxed); }
  void CountFilesRefused(std::uint64_t files) noexcept { refused_.fetch_add(files, std::memory_order_relaxed); }

  // The text format, with the gauges the server knows at the time.
  std::string Render(std::size_t requests_in_flight, std::size_t live_sessions, std::size_t provisional_sessions) const;

 private:
  static constexpr int kStatuses = 600;
  std::array<std::atomic<std::uint64_t>, kStatuses> by_status_{};  // [0]: requests without an answer
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> saved_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// The process's counters.
Metrics& ServeMetrics();

}  // namespace pallun::host::serve
