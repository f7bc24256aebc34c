/*
 * Keeps the live sessions in a table keyed by random token, and finds the token in a Cookie
 * header. Acquire leases the session for a token or makes a new one, and Release ends the lease;
 * in between the session counts as busy and is neither expired nor evicted. A new session is
 * provisional until its token comes back, and idle sessions wait in lists ordered by last use,
 * from which eviction and Sweep take the oldest. One mutex guards the map, the ids, the lists and
 * the provisional count.
 */
#include "host/serve_sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace pallun::host::serve {

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal; any
// other error throws, so a caller never goes on with a partly filled buffer.
void RandomBytes(unsigned char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(got);
  }
}

namespace {

constexpr std::size_t kTokenBytes = 16;  // 128 bits
constexpr std::size_t kTokenLength = kTokenBytes * 2;

// A uniform number in [0, bound) from the random source (rejection sampling).
std::uint32_t RandomBelow(std::uint32_t bound) {
  // Values from `limit` up are drawn again, as they would favour small remainders. For 26 the
  // limit is 4294967274, a multiple of 26. `bound` must not be 0.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t value;
    RandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    if (value < limit) return value % bound;
  }
}

}  // namespace

SessionTable::SessionTable(PageExecutor pages, Options options, Now now)
    : pages_(std::move(pages)), options_(options), now_(std::move(now)) {
  cookie_name_ = "ASPSESSIONID";
  for (int i = 0; i < 8; ++i) cookie_name_ += static_cast<char>('A' + RandomBelow(26));
}

// Accepts just the form NewToken writes, 32 letters from A to P, so other input is turned away
// before the map is searched.
bool SessionTable::WellFormedToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    if (c < 'A' || c > 'P') return false;
  }
  return true;
}

std::string SessionTable::NewToken() {
  unsigned char bytes[kTokenBytes];
  RandomBytes(bytes, sizeof bytes);
  std::string token;
  token.reserve(kTokenLength);
  for (unsigned char b : bytes) {
    // Each half of a byte becomes one letter: 0x4F gives "EP".
    token += static_cast<char>('A' + (b >> 4));
    token += static_cast<char>('A' + (b & 15));
  }
  return token;
}

// Nine digits, unique among the live sessions: temporary file names carry it.
std::string SessionTable::NewId() {
  for (;;) {
    // The sum runs from 100000000 to 999999999, so the id has nine digits without padding. The
    // caller holds the mutex, since `ids_` is read here.
    std::string id = std::to_string(100000000 + RandomBelow(900000000));
    if (!ids_.count(id)) return id;
  }
}

bool SessionTable::Expired(const Entry& entry, Clock::time_point now) const {
  return entry.busy == 0 && now - entry.last_used >= options_.idle_timeout;
}

// The map entry goes last, because the steps before it still read its list position, its flag and
// its session's id. The caller holds the mutex.
void SessionTable::Erase(Map::iterator it) {
  if (it->second.busy == 0) IdleOf(it->second).erase(it->second.idle);
  if (!it->second.lasting) --provisional_;
  ids_.erase(it->second.session->id);
  by_token_.erase(it);
}

SessionTable::Lease SessionTable::Acquire(std::optional<std::string_view> token) {
  return Acquire(token, [] { return true; });
}

// `may_keep` runs under the mutex, so it must not call back into the table. If it returns false
// the session is still leased but stays provisional, and is asked about again next time.
SessionTable::Lease SessionTable::Acquire(std::optional<std::string_view> token,
                                          const std::function<bool()>& may_keep) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (token && WellFormedToken(*token)) {
    auto it = by_token_.find(*token);
    if (it != by_token_.end()) {
      Entry& entry = it->second;
      if (!Expired(entry, now)) {
        // Only the first of several overlapping leases takes the session off its idle list, and it
        // does so before `lasting` can change.
        if (entry.busy++ == 0) IdleOf(entry).erase(entry.idle);
        entry.last_used = now;
        // The cookie came back: the session may last.
        if (!entry.lasting && may_keep()) {
          entry.lasting = true;
          --provisional_;
        }
        return {entry.session, std::nullopt};
      }
      // An expired session is dropped and the client gets a fresh token; the old one is not used
      // again.
      Erase(it);
    }
  }
  // Room for the new one: the provisional session idle longest goes when
  // the provisional ones are at their cap, and when the whole table is full
  // the idle provisional one first, else the session idle longest.
  if (provisional_ >= options_.max_provisional && !idle_provisional_.empty())
    Erase(by_token_.find(*idle_provisional_.front()));
  // Only idle sessions are evicted, so when all are busy the table grows past its cap rather than
  // refuse the new one.
  if (by_token_.size() >= options_.max_sessions) {
    if (!idle_provisional_.empty()) {
      Erase(by_token_.find(*idle_provisional_.front()));
    } else if (!idle_.empty()) {
      Erase(by_token_.find(*idle_.front()));
    }
  }
  std::string new_token;
  do {
    new_token = NewToken();
  } while (by_token_.count(new_token));
  auto session = std::make_shared<Session>(NewId(), boost::asio::make_strand(pages_));
  session->token_ = new_token;
  ids_.insert(session->id);
  // The entry starts with one lease and on no idle list; its list position is first set when
  // Release brings `busy` to 0.
  by_token_.emplace(new_token, Entry{session, now, 1, false, {}});
  ++provisional_;
  return {session, std::move(new_token)};
}

void SessionTable::Release(const std::shared_ptr<Session>& session) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_token_.find(session->token_);
  // A session no longer in the table, or one without a lease, is left alone, so `busy` cannot drop
  // below zero.
  if (it == by_token_.end() || it->second.session != session || it->second.busy == 0) return;
  it->second.last_used = now;
  if (--it->second.busy == 0) {
    IdleList& list = IdleOf(it->second);
    // Appending keeps the list in order of last use. The list points at the map's own key, so an
    // entry must leave the list before it leaves the map.
    it->second.idle = list.insert(list.end(), &it->first);
  }
}

// The idle list is in the order of last use, so the expired sessions are at
// its front.
void SessionTable::SweepList(IdleList& list, Clock::time_point now, std::size_t& removed) {
  while (!list.empty()) {
    auto it = by_token_.find(*list.front());
    if (!Expired(it->second, now)) break;
    Erase(it);
    ++removed;
  }
}

std::size_t SessionTable::Sweep() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t removed = 0;
  SweepList(idle_, now, removed);
  SweepList(idle_provisional_, now, removed);
  return removed;
}

// Only looks: neither `last_used` nor `busy` changes, so asking does not prolong a session.
bool SessionTable::Live(std::optional<std::string_view> token) const {
  if (!token || !WellFormedToken(*token)) return false;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_token_.find(*token);
  return it != by_token_.end() && !Expired(it->second, now);
}

std::size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_token_.size();
}

std::size_t SessionTable::provisional() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return provisional_;
}

// Returns the first pair whose name matches exactly, as a view into `header`, which must outlive
// it. From `a=1; b="x"` the name `b` yields `x`; an empty value is returned as empty, not as
// missing.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace pallun::host::serve
