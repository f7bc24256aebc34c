/*
 * Keeps one entry per client address: two counts, and a session allowance topped up from elapsed
 * time whenever it is looked at, so no timer runs. The public methods lock the mutex and the
 * private helpers rely on it being held. An entry is erased once both counts are zero and the
 * allowance is full, because a new entry would grant just the same.
 */
#include "host/serve_clients.h"

#include <algorithm>
#include <cmath>

namespace pallun::host::serve {

ClientTable::Entry& ClientTable::Find(std::string_view address, Clock::time_point now) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) {
    Entry entry;
    entry.sessions_left = static_cast<double>(limits_.new_sessions_per_minute);
    entry.refilled = now;
    it = by_address_.emplace(std::string(address), entry).first;
  }
  return it->second;
}

void ClientTable::Refill(Entry& entry, Clock::time_point now) const {
  const double per_minute = static_cast<double>(limits_.new_sessions_per_minute);
  const double minutes = std::chrono::duration<double>(now - entry.refilled).count() / 60.0;
  // At 120 a minute, half a second adds one session; the cap stops a quiet spell from saving up
  // more than 120.
  entry.sessions_left = std::min(per_minute, entry.sessions_left + minutes * per_minute);
  entry.refilled = now;
}

// Erasing a partly spent allowance would hand the address a full one on its next visit, so the
// entry stays until refilled. With a rate of 0 the counts alone decide.
bool ClientTable::Unused(Entry& entry, Clock::time_point now) const {
  if (entry.connections > 0 || entry.requests > 0) return false;
  Refill(entry, now);
  return entry.sessions_left >= static_cast<double>(limits_.new_sessions_per_minute);
}

void ClientTable::DropIfUnused(std::string_view address) {
  auto it = by_address_.find(address);
  if (it != by_address_.end() && Unused(it->second, now_())) by_address_.erase(it);
}

bool ClientTable::OpenConnection(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = Find(address, now_());
  if (limits_.max_connections && entry.connections >= limits_.max_connections) return false;
  ++entry.connections;
  return true;
}

void ClientTable::CloseConnection(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  // The count is unsigned: below zero it would wrap to a huge value.
  if (it->second.connections > 0) --it->second.connections;
  DropIfUnused(address);
}

bool ClientTable::StartRequest(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = Find(address, now_());
  if (limits_.max_requests && entry.requests >= limits_.max_requests) return false;
  ++entry.requests;
  return true;
}

void ClientTable::EndRequest(std::string_view address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (it->second.requests > 0) --it->second.requests;
  DropIfUnused(address);
}

std::optional<std::chrono::seconds> ClientTable::TakeNewSession(std::string_view address) {
  if (limits_.new_sessions_per_minute == 0) return std::nullopt;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = Find(address, now);
  Refill(entry, now);
  if (entry.sessions_left >= 1.0) {
    entry.sessions_left -= 1.0;
    return std::nullopt;
  }
  // At 6 a minute with 0.25 left, the missing 0.75 takes 7.5 seconds, answered as 8.
  const double seconds = (1.0 - entry.sessions_left) * 60.0 / static_cast<double>(limits_.new_sessions_per_minute);
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(seconds))));
}

// Also catches entries made by TakeNewSession alone, which no close or end follows.
std::size_t ClientTable::Sweep() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    it = Unused(it->second, now) ? by_address_.erase(it) : std::next(it);
  }
  return by_address_.size();
}

}  // namespace pallun::host::serve
