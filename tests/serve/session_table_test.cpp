// The session table of `pallun serve`: tokens, server-issued numbers, idle
// expiry on a clock the test moves, and one page at a time per session.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <regex>
#include <set>
#include <thread>

#include "host/serve_sessions.h"

namespace pallun::host::serve {
namespace {

using namespace std::chrono_literals;

struct Fixture : ::testing::Test {
  boost::asio::thread_pool pool{4};
  SessionTable::Clock::time_point now = SessionTable::Clock::time_point() + 1000h;
  SessionTable::Options options;
  std::unique_ptr<SessionTable> table;

  void Make(std::size_t max_sessions = 100000) {
    options.max_sessions = max_sessions;
    table = std::make_unique<SessionTable>(pool.get_executor(), options, [this] { return now; });
  }
  void SetUp() override { Make(); }
  void TearDown() override { pool.join(); }

  // A new session, its request already ended.
  std::pair<std::string, std::shared_ptr<Session>> Visit(std::optional<std::string_view> token = std::nullopt) {
    auto lease = table->Acquire(token);
    table->Release(lease.session);
    return {lease.new_token.value_or(""), lease.session};
  }
};

TEST_F(Fixture, NewSessionsGetUnguessableTokensAndNineDigitNumbers) {
  EXPECT_TRUE(std::regex_match(table->cookie_name(), std::regex("ASPSESSIONID[A-Z]{8}")));
  std::set<std::string> tokens, ids;
  for (int i = 0; i < 200; ++i) {
    auto [token, session] = Visit();
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-P]{32}"))) << token;
    EXPECT_TRUE(std::regex_match(session->id, std::regex("[1-9][0-9]{8}"))) << session->id;
    tokens.insert(token);
    ids.insert(session->id);
  }
  EXPECT_EQ(tokens.size(), 200u);
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(Fixture, ATokenFindsItsSessionAndNothingElseDoes) {
  auto [token, session] = Visit();
  auto again = table->Acquire(token);
  EXPECT_EQ(again.session, session);
  EXPECT_FALSE(again.new_token);
  table->Release(again.session);

  std::string one_off = token;
  one_off[0] = one_off[0] == 'A' ? 'B' : 'A';
  for (std::string forged : {std::string(32, 'A'), one_off, token.substr(1), token + "A", session->id,
                             std::string("../temp"), std::string()}) {
    auto lease = table->Acquire(forged);
    ASSERT_TRUE(lease.new_token) << forged;
    EXPECT_NE(*lease.new_token, forged);
    EXPECT_NE(lease.session, session);
    EXPECT_NE(lease.session->id, session->id);
    table->Release(lease.session);
  }
}

TEST_F(Fixture, IdleSessionsExpireAfterTwentyMinutesBusyOnesNever) {
  auto [token, session] = Visit();
  now += 20min - 1s;
  EXPECT_EQ(Visit(token).second, session);  // a request restarts the idle time
  now += 20min - 1s;
  auto busy = table->Acquire(token);
  EXPECT_EQ(busy.session, session);
  now += 3h;  // a page that runs long, or waits in its session's queue
  EXPECT_EQ(table->Sweep(), 0u);
  table->Release(busy.session);
  now += 20min;
  auto after = table->Acquire(token);
  EXPECT_NE(after.session, session);
  ASSERT_TRUE(after.new_token);
  EXPECT_NE(*after.new_token, token);
  table->Release(after.session);

  EXPECT_TRUE(table->Live(after.new_token));
  auto [other, other_session] = Visit();
  now += 20min;
  EXPECT_FALSE(table->Live(other));
  EXPECT_FALSE(table->Live(std::nullopt));
  EXPECT_EQ(table->Sweep(), 2u);  // both sessions left idle
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(Fixture, AFullTableDropsTheSessionIdleLongest) {
  Make(3);
  auto [oldest, s1] = Visit();
  now += 1s;
  auto busy = table->Acquire(std::nullopt);  // older than the next, but busy
  now += 1s;
  auto [middle, s3] = Visit();
  now += 1s;
  Visit();
  EXPECT_EQ(table->size(), 3u);
  EXPECT_NE(Visit(oldest).second, s1);
  EXPECT_EQ(table->Acquire(*busy.new_token).session, busy.session);
}

TEST_F(Fixture, EvictionFollowsLastUseNotCreation) {
  // The table stays full while sessions are used in a new order: each new one
  // evicts the session used longest ago, never a busy one, and sweeping
  // finds the expired ones at the front of the same order.
  Make(4);
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(Visit());
    now += 1s;
  }
  EXPECT_EQ(Visit(s[0].first).second, s[0].second);  // used again: now the most recent
  now += 1s;
  auto busy = table->Acquire(s[1].first);  // oldest use, but under way
  now += 1s;
  Visit();  // evicts s[2], the idle one used longest ago
  EXPECT_EQ(table->size(), 4u);
  EXPECT_NE(Visit(s[2].first).second, s[2].second);  // gone: a new session, which evicts s[3]
  EXPECT_NE(Visit(s[3].first).second, s[3].second);  // gone too; this one evicts s[0]
  EXPECT_EQ(table->Acquire(s[1].first).session, s[1].second);
  table->Release(busy.session);
  table->Release(s[1].second);
  now += 20min;
  EXPECT_EQ(table->Sweep(), 4u);
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(Fixture, ASessionLastsOnceItsCookieComesBackAsFarAsAllowed) {
  int asked = 0;
  bool allow = false;
  auto may_keep = [&] {
    ++asked;
    return allow;
  };
  // New sessions are made without asking, provisional.
  auto [token, session] = Visit();
  EXPECT_EQ(table->provisional(), 1u);
  // The cookie comes back: asked, refused, the session stays provisional but is served.
  auto found = table->Acquire(token, may_keep);
  EXPECT_EQ(found.session, session);
  table->Release(found.session);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(table->provisional(), 1u);
  // Allowed: it lasts, and is not asked about again.
  allow = true;
  for (int i = 0; i < 2; ++i) table->Release(table->Acquire(token, may_keep).session);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(table->provisional(), 0u);
  // No cookie, or one of no session: a new provisional session, nothing asked.
  const std::string unknown(32, 'A');
  for (std::optional<std::string_view> other :
       {std::optional<std::string_view>(), std::optional<std::string_view>(unknown)}) {
    auto made = table->Acquire(other, may_keep);
    EXPECT_TRUE(made.session);
    EXPECT_TRUE(made.new_token);
    table->Release(made.session);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->provisional(), 2u);
}

TEST_F(Fixture, ProvisionalSessionsGiveWayToEachOtherNotToLastingOnes) {
  options.max_provisional = 3;
  Make(5);
  // Two lasting sessions.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> lasting;
  for (int i = 0; i < 2; ++i) {
    lasting.push_back(Visit());
    table->Release(table->Acquire(lasting.back().first).session);
  }
  // A thousand cookie-less requests, one after another, and one under way.
  auto busy = table->Acquire(std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    now += 1s;
    Visit();
  }
  EXPECT_LE(table->provisional(), 3u);
  EXPECT_LE(table->size(), 5u);
  for (const auto& [token, session] : lasting) EXPECT_EQ(Visit(token).second, session);
  EXPECT_EQ(table->Acquire(*busy.new_token).session, busy.session);
}

TEST_F(Fixture, PagesOfOneSessionRunOneAtATime) {
  auto [token, session] = Visit();
  std::atomic<int> running{0}, overlaps{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    boost::asio::post(session->pages, [&] {
      if (++running > 1) ++overlaps;
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  pool.join();
  EXPECT_EQ(done, 40);
  EXPECT_EQ(overlaps, 0);
}

TEST(CookieValue, FindsTheNamedCookie) {
  struct Case {
    const char* header;
    std::optional<std::string_view> value;
  } cases[] = {
      {"ASPSESSIONIDABCDEFGH=TOKEN", "TOKEN"},
      {"a=1; ASPSESSIONIDABCDEFGH=TOKEN; b=2", "TOKEN"},
      {"a=1;ASPSESSIONIDABCDEFGH=\"TOKEN\"", "TOKEN"},
      {"ASPSESSIONIDABCDEFGH=", ""},
      {"ASPSESSIONIDABCDEFGHX=TOKEN; xASPSESSIONIDABCDEFGH=T", std::nullopt},
      {"ASPSESSIONIDAAAAAAAA=TOKEN", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieValue(c.header, "ASPSESSIONIDABCDEFGH"), c.value) << c.header;
  }
}

}  // namespace
}  // namespace pallun::host::serve
