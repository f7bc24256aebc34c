// What each client address of `pallun serve` holds: open connections,
// requests under way, and its allowance of new sessions. One address cannot
// take every connection or request slot, nor flood the session table.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyed_hash.h"

namespace pallun::host::serve {

struct ClientLimits {
  std::size_t max_connections = 32;           // open connections per address; 0: no cap
  std::size_t max_requests = 8;               // requests being read or served per address; 0: no cap
  std::size_t new_sessions_per_minute = 120;  // 0: no cap
};

class ClientTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ClientTable(ClientLimits limits, Now now = Clock::now) : limits_(limits), now_(std::move(now)) {}

  // Each true answer must be matched by one CloseConnection or EndRequest.
  bool OpenConnection(std::string_view address);
  void CloseConnection(std::string_view address);
  bool StartRequest(std::string_view address);
  void EndRequest(std::string_view address);

  // Takes one new session from the address's allowance (which refills evenly
  // over a minute, up to a minute's worth): nothing when one was left, or
  // else how long until there is one again.
  std::optional<std::chrono::seconds> TakeNewSession(std::string_view address);

  // Drops the addresses that hold nothing; returns how many are left.
  std::size_t Sweep();

 private:
  struct Entry {
    std::size_t connections = 0;
    std::size_t requests = 0;
    double sessions_left = 0;  // the allowance, as of `refilled`
    Clock::time_point refilled;
  };
  Entry& Find(std::string_view address, Clock::time_point now);
  void Refill(Entry& entry, Clock::time_point now) const;
  bool Unused(Entry& entry, Clock::time_point now) const;
  void DropIfUnused(std::string_view address);

  const ClientLimits limits_;
  Now now_;
  std::mutex mutex_;
  KeyedMap<std::string, Entry> by_address_;
};

}  // namespace pallun::host::serve
