// The HTTP rules of `pallun serve` that need no socket: Transfer-Encoding
// framing, the Host and cross-site checks, the part counter fed in pieces,
// and the per-address table.
#include <gtest/gtest.h>

#include <string>

#include "host/serve_clients.h"
#include "host/serve_http.h"

namespace pallun::host::serve {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(TransferEncoding, OnlyALoneChunkedFramesABody) {
  struct Case {
    const char* value;
    TransferFraming framing;
  } cases[] = {
      {"chunked", TransferFraming::kChunked},       {" Chunked ", TransferFraming::kChunked},
      {"chunked,", TransferFraming::kChunked},      {"", TransferFraming::kNone},
      {"xchunked", TransferFraming::kBad},          {"gzip", TransferFraming::kBad},
      {"chunked, identity", TransferFraming::kBad}, {"chunked,chunked", TransferFraming::kBad},
      {"chunked;x=1", TransferFraming::kBad},       {"gzip, chunked", TransferFraming::kUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(TransferEncodingFraming(c.value), c.framing) << c.value;
}

TEST(HostCheck, TheListeningAddressLocalhostOrAnAllowedName) {
  const ip::tcp::endpoint loopback(ip::make_address("127.0.0.1"), 8080);
  const ip::tcp::endpoint lan(ip::make_address("192.168.1.5"), 8080);
  const ip::tcp::endpoint mapped(ip::make_address("::ffff:127.0.0.1"), 8080);
  const ip::tcp::endpoint v6(ip::make_address("::1"), 80);
  const std::vector<std::string> allowed = {"Upload.Example.com", "other.example:9000"};
  struct Case {
    const char* host;
    const ip::tcp::endpoint& local;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", loopback, true},
      {"LOCALHOST:8080", loopback, true},
      {"localhost:8081", loopback, false},
      {"127.0.0.1", loopback, false},  // port 80 is implied
      {"attacker.example:8080", loopback, false},
      {"localhost:8080", lan, false},  // not a loopback listener
      {"192.168.1.5:8080", lan, true},
      {"127.0.0.1:8080", mapped, true},
      {"[::1]", v6, true},
      {"[::1]:80", v6, true},
      {"localhost", v6, true},
      {"upload.example.com", lan, true},
      {"upload.example.com:443", lan, true},
      {"other.example:9000", lan, true},
      {"other.example", lan, false},
      {"", loopback, false},
      {"127.0.0.1:80x", loopback, false},
      {"[::1", v6, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, c.local, allowed), c.ok) << c.host;
}

TEST(CrossSiteCheck, SecFetchSiteDecidesOriginOtherwise) {
  struct Case {
    const char* origin;
    const char* site;
    const char* host;
    const char* scheme;  // the request's, as RequestScheme gives it
    bool cross;
  } cases[] = {
      {"", "", "127.0.0.1:8080", "http", false},  // curl
      {"http://127.0.0.1:8080", "", "127.0.0.1:8080", "http", false},
      {"HTTP://127.0.0.1:8080", "", "127.0.0.1:8080", "http", false},
      {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", "http", false},
      {"null", "same-origin", "127.0.0.1:8080", "http", false},  // a form under no-referrer
      {"", "none", "127.0.0.1:8080", "http", false},
      {"", "cross-site", "127.0.0.1:8080", "http", true},
      {"", "same-site", "127.0.0.1:8080", "http", true},  // another port of localhost
      {"http://127.0.0.1:8080", "cross-site", "127.0.0.1:8080", "http", true},
      {"http://evil.example", "", "127.0.0.1:8080", "http", true},
      {"http://localhost:8080", "", "127.0.0.1:8080", "http", true},
      {"http://127.0.0.1:9999", "", "127.0.0.1:8080", "http", true},
      {"null", "", "127.0.0.1:8080", "http", true},
      // The scheme counts: the same host and port under another scheme is another site.
      {"https://127.0.0.1:8080", "", "127.0.0.1:8080", "http", true},
      {"ftp://127.0.0.1:8080", "", "127.0.0.1:8080", "http", true},
      {"foo://127.0.0.1:8080", "", "127.0.0.1:8080", "http", true},
      {"://127.0.0.1:8080", "", "127.0.0.1:8080", "http", true},
      {"http://upload.example.com", "", "upload.example.com", "http", false},
      {"http://upload.example.com:80", "", "upload.example.com", "http", false},
      {"https://upload.example.com", "", "upload.example.com", "http", true},
      // Through a TLS proxy that says so (X-Forwarded-Proto under --trust-proxy).
      {"https://upload.example.com", "", "upload.example.com", "https", false},
      {"https://upload.example.com:443", "", "upload.example.com", "https", false},
      {"https://upload.example.com:8443", "", "upload.example.com:8443", "https", false},
      {"http://upload.example.com", "", "upload.example.com", "https", true},
      {"http://upload.example.com", "", "upload.example.com:443", "http", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CrossSite(c.origin, c.site, c.host, c.scheme), c.cross) << c.origin << " " << c.site << " " << c.scheme;
  }
}

TEST(CrossSiteCheck, TheSchemeIsHttpUnlessATrustedProxySaysHttps) {
  EXPECT_EQ(RequestScheme("https", false), "http");
  EXPECT_EQ(RequestScheme("", true), "http");
  EXPECT_EQ(RequestScheme("https", true), "https");
  EXPECT_EQ(RequestScheme(" HTTPS ", true), "https");
  EXPECT_EQ(RequestScheme("http, https", true), "https");  // the last entry is the trusted proxy's
  EXPECT_EQ(RequestScheme("https, http", true), "http");
  EXPECT_EQ(RequestScheme("ftp", true), "http");
}

TEST(AccessLog, FieldsAreEscapedAndCutWithAMark) {
  EXPECT_EQ(LogField("GET", 32), "GET");
  EXPECT_EQ(LogField("", 32), "-");
  EXPECT_EQ(LogField("a b%\xff\n", 32), "a%20b%25%FF%0A");
  EXPECT_EQ(LogField(std::string(600, 'M'), 32), std::string(32, 'M') + "%...");
  EXPECT_EQ(LogField(std::string(32, 'M'), 32), std::string(32, 'M'));
  // An escape is never split by the cut.
  EXPECT_EQ(LogField("ab\xff\xff", 3), "ab%FF%...");
}

// A body of `parts` parts under `delimiter`, as a browser sends it.
std::string Body(const std::string& delimiter, int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i)
    body += delimiter + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nvalue\r\n";
  return body + delimiter + "--\r\n";
}

// Feeds `body` in pieces of `step` bytes (the body so far each time, as the
// server holds it); the size reached when the counter refused, or npos.
std::size_t Feed(PartCounter& counter, const std::string& body, std::size_t step) {
  for (std::size_t end = std::min(step, body.size());; end = std::min(end + step, body.size())) {
    if (!counter.Update(std::string_view(body).substr(0, end), end == body.size())) return end;
    if (end == body.size()) return std::string::npos;
  }
}

TEST(PartCounter, CountsDelimitersFedInAnyPieces) {
  const std::string delimiter = "------WebKitFormBoundary7MA4YWxkTrZu0gW";
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(39), std::size_t(40), std::size_t(4096)}) {
    SCOPED_TRACE(step);
    PartCounter at_limit(5, 1 << 20);
    EXPECT_EQ(Feed(at_limit, Body(delimiter, 5), step), std::string::npos);
    EXPECT_EQ(at_limit.delimiters(), 6u);
    // One part more is refused before the body ends: at the latest a
    // delimiter's length after the seventh delimiter.
    const std::string over = Body(delimiter, 60);  // longer than the largest piece
    PartCounter counter(5, 1 << 20);
    const std::size_t refused_at = Feed(counter, over, step);
    const std::size_t seventh =
        over.find(delimiter, over.find(delimiter + "\r\nContent-Disposition: form-data; name=\"f6\""));
    ASSERT_NE(refused_at, std::string::npos);
    EXPECT_LE(refused_at, std::max(seventh + 2 * delimiter.size(), step * ((seventh + delimiter.size()) / step + 1)));
    EXPECT_LT(refused_at, over.size());
  }
}

// Fed only the next bytes each time (a body that goes to the page as it
// arrives and is not kept): the counts and the refusals are those of the
// body so far, also where a delimiter is cut between pieces.
TEST(PartCounter, CountsTheSameFedOnlyTheNextBytes) {
  const std::string delimiter = "------WebKitFormBoundary7MA4YWxkTrZu0gW";
  for (int parts : {5, 6, 60}) {
    const std::string body = Body(delimiter, parts);
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(38), std::size_t(39),
                             std::size_t(40), std::size_t(4096)}) {
      SCOPED_TRACE(std::to_string(parts) + " parts in pieces of " + std::to_string(step));
      PartCounter whole(5, 1 << 20);
      PartCounter pieces(5, 1 << 20);
      const std::size_t refused_at = Feed(whole, body, step);
      std::size_t pieces_refused_at = std::string::npos;
      for (std::size_t at = 0; at < body.size(); at += step) {
        const std::size_t end = std::min(at + step, body.size());
        if (!pieces.UpdatePiece(std::string_view(body).substr(at, end - at), end == body.size())) {
          pieces_refused_at = end;
          break;
        }
      }
      EXPECT_EQ(pieces_refused_at == std::string::npos, refused_at == std::string::npos);
      if (refused_at == std::string::npos) {
        EXPECT_EQ(pieces.delimiters(), whole.delimiters());
      }
    }
  }
  PartCounter off(0, 1 << 20);
  EXPECT_TRUE(off.UpdatePiece(Body("--x", 100), true));
}

TEST(PartCounter, CountsNothingItNeedNot) {
  // No limit; a first line too long to repeat often enough in the largest
  // body; nothing but CR LF pairs; no first line at all.
  PartCounter off(0, 1 << 20);
  EXPECT_TRUE(off.Update(Body("--x", 100), true));
  const std::string long_delimiter(1000, '-');
  PartCounter too_long(5, 5000);
  EXPECT_TRUE(too_long.Update(Body(long_delimiter, 3) + std::string(100, '-'), true));
  EXPECT_EQ(too_long.delimiters(), 0u);
  PartCounter empty(1, 1 << 20);
  EXPECT_TRUE(empty.Update("\r\n\r\n\r\n\r\n", true));
  PartCounter no_line(1, 1 << 20);
  EXPECT_TRUE(no_line.Update(std::string(100, 'x'), true));
  EXPECT_EQ(no_line.delimiters(), 0u);
}

TEST(PartCounter, PassesOverTheCrLfPairsBeforeTheFirstLine) {
  const std::string body = "\r\n\r\n" + Body("--b", 6);
  for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
    PartCounter counter(5, 1 << 20);
    EXPECT_NE(Feed(counter, body, step), std::string::npos) << step;
    PartCounter at_limit(6, 1 << 20);
    EXPECT_EQ(Feed(at_limit, body, step), std::string::npos) << step;
    EXPECT_EQ(at_limit.delimiters(), 7u) << step;
  }
}

TEST(ClientTable, CapsConnectionsRequestsAndNewSessionsPerAddress) {
  auto now = ClientTable::Clock::time_point() + 1000h;
  ClientTable table({2, 1, 3}, [&] { return now; });
  EXPECT_TRUE(table.OpenConnection("a"));
  EXPECT_TRUE(table.OpenConnection("a"));
  EXPECT_FALSE(table.OpenConnection("a"));
  EXPECT_TRUE(table.OpenConnection("b"));  // another address has its own count
  table.CloseConnection("a");
  EXPECT_TRUE(table.OpenConnection("a"));

  EXPECT_TRUE(table.StartRequest("a"));
  EXPECT_FALSE(table.StartRequest("a"));
  table.EndRequest("a");
  EXPECT_TRUE(table.StartRequest("a"));
  table.EndRequest("a");

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(table.TakeNewSession("a"));
  auto wait = table.TakeNewSession("a");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 20s);  // three a minute: one every 20 s
  EXPECT_FALSE(table.TakeNewSession("b"));
  now += 20s;
  EXPECT_FALSE(table.TakeNewSession("a"));
  EXPECT_TRUE(table.TakeNewSession("a"));

  // An address that holds nothing and has its whole allowance is dropped.
  table.CloseConnection("a");
  table.CloseConnection("a");
  table.CloseConnection("b");
  EXPECT_EQ(table.Sweep(), 1u);  // "a" still owes sessions; "b" has had its one back
  now += 1min;
  EXPECT_EQ(table.Sweep(), 0u);
}

}  // namespace
}  // namespace pallun::host::serve
