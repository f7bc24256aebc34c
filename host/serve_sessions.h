// Visitor sessions of `pallun serve`, kept the way ASP keeps them: the browser
// holds a cookie ASPSESSIONID<8 letters>=<token>, the server maps the token to
// a numeric SessionID that it issued itself. The token is only a key into the
// table: it never becomes an identifier, a file name or a log entry.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyed_hash.h"

namespace pallun::host::serve {

using PageExecutor = boost::asio::thread_pool::executor_type;
using PageStrand = boost::asio::strand<PageExecutor>;

// `count` bytes from the kernel's random source (getrandom); throws
// std::system_error when it cannot be read.
void RandomBytes(unsigned char* out, std::size_t count);

// A session: its SessionID (nine digits, the first not 0) and the queue that
// runs its pages one at a time, in the order they arrived.
class Session {
 public:
  Session(std::string id, PageStrand strand) : id(std::move(id)), pages(std::move(strand)) {}
  const std::string id;
  PageStrand pages;

 private:
  friend class SessionTable;
  std::string token_;  // the table's key, known to the table alone
};

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Options {
    std::chrono::seconds idle_timeout = std::chrono::minutes(20);
    std::size_t max_sessions = 100000;
    // Provisional sessions kept at most: made for a request without a
    // session cookie, and kept until the cookie comes back. A script that
    // never sends the cookie back only ever replaces provisional sessions.
    std::size_t max_provisional = 4096;
  };

  // What a request holds while it is being served.
  struct Lease {
    std::shared_ptr<Session> session;  // null when no new session was allowed
    // Set when the session was made for this request: the cookie value to send.
    std::optional<std::string> new_token;
  };

  SessionTable(PageExecutor pages, Options options, Now now = Clock::now);

  // The cookie name, ASPSESSIONID and eight upper-case letters chosen at start.
  const std::string& cookie_name() const { return cookie_name_; }

  // Finds the live session of `token` or, for a missing, unknown, malformed or
  // expired token, makes a new one with a new token. The session counts as busy
  // (it never expires) until Release.
  //
  // A new session is provisional: the provisional sessions are capped apart
  // (Options::max_provisional, the one idle longest giving way), so requests
  // that never send their cookie back, a script's, never crowd out the
  // sessions of visitors. A provisional session whose token comes back
  // becomes lasting when `may_keep` (asked under the table's lock, only
  // then) says so, else it stays provisional. The lease is never empty.
  Lease Acquire(std::optional<std::string_view> token);
  Lease Acquire(std::optional<std::string_view> token, const std::function<bool()>& may_keep);
  // Ends a request of the session; its idle time starts now.
  void Release(const std::shared_ptr<Session>& session);
  // Drops every session idle for longer than the timeout; returns how many.
  std::size_t Sweep();
  std::size_t size() const;
  // The provisional sessions among them.
  std::size_t provisional() const;
  // Whether `token` names a live session now (a request may still find it
  // expired or evicted by the time it acquires it).
  bool Live(std::optional<std::string_view> token) const;

  // A token is 32 letters A to P, four random bits each.
  static bool WellFormedToken(std::string_view token);

 private:
  // The idle sessions, least recently used first, by their tokens (the keys
  // of the map, whose nodes stay where they are).
  using IdleList = std::list<const std::string*>;
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point last_used;
    int busy = 0;
    bool lasting = false;
    IdleList::iterator idle;  // its place in idle_ (lasting) or idle_provisional_ while busy is 0
  };
  using Map = KeyedMap<std::string, Entry>;
  bool Expired(const Entry& entry, Clock::time_point now) const;
  std::string NewToken();
  std::string NewId();
  void Erase(Map::iterator it);
  IdleList& IdleOf(const Entry& entry) { return entry.lasting ? idle_ : idle_provisional_; }
  void SweepList(IdleList& list, Clock::time_point now, std::size_t& removed);

  PageExecutor pages_;
  Options options_;
  Now now_;
  std::string cookie_name_;
  mutable std::mutex mutex_;
  Map by_token_;
  KeyedSet<std::string> ids_;
  IdleList idle_;
  IdleList idle_provisional_;
  std::size_t provisional_ = 0;
};

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

}  // namespace pallun::host::serve
