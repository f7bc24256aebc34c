// The router of `pallun serve` without sockets: which page or refusal a
// request header gets, by its method and path, the server's state and the
// client's cap on requests.
#include <gtest/gtest.h>

#include "host/serve_route.h"

namespace pallun::host::serve {
namespace {

namespace http = boost::beast::http;

// One row of the routing table. When page is set, status is not looked at and stands as 0; when it
// is empty, a null allow means the refusal must name no allowed methods.
struct Case {
  const char* what;
  http::verb method;
  const char* target;
  RouteState state;
  // What the callback given to ChooseRoute answers when asked whether this client may have another
  // request.
  bool client_slot;
  std::optional<PageKind> page;
  int status;  // of the refusal when no page
  const char* allow = nullptr;
};

TEST(ChooseRoute, PicksThePageOrTheRefusal) {
  // The fields are positional: requests, pages, stopping, draining. Each state below changes one
  // of them from idle, so a refusal can be put down to that one.
  const RouteState idle{1, 0, false, false};
  const RouteState stopping{1, 0, true, false};
  const RouteState draining{1, 0, false, true};
  const RouteState pages_full{1, 32, false, false};
  // This is 129 requests, one more than four times the 32 pages of pages_full. The rows do not try
  // 128, so the exact edge is not pinned here.
  const RouteState requests_full{4 * 32 + 1, 0, false, false};
  const Case cases[] = {
      {"form", http::verb::get, "/", idle, true, PageKind::kForm, 0},
      {"form by HEAD", http::verb::head, "/?x=1", idle, true, PageKind::kForm, 0},
      {"form by POST", http::verb::post, "/", idle, true, std::nullopt, 405, "GET, HEAD"},
      {"upload", http::verb::post, "/upload", idle, true, PageKind::kUpload, 0},
      {"upload by GET", http::verb::get, "/upload", idle, true, std::nullopt, 405, "POST"},
      {"upload, pages at their cap", http::verb::post, "/upload", pages_full, true, std::nullopt, 503},
      {"upload, requests at their cap", http::verb::post, "/upload", requests_full, true, std::nullopt, 503},
      {"tus, requests at their cap", http::verb::post, "/tus/", requests_full, true, std::nullopt, 503},
      {"tus", http::verb::patch, "/tus/abc", idle, true, PageKind::kTus, 0},
      {"known asset", http::verb::get, "/assets/upload.js", idle, true, PageKind::kAsset, 0},
      {"unknown asset", http::verb::get, "/assets/form.html", idle, true, std::nullopt, 404},
      {"progress", http::verb::get, "/progress/7", idle, true, PageKind::kProgress, 0},
      {"files without --files-api", http::verb::get, "/files", idle, true, std::nullopt, 404},
      {"elsewhere", http::verb::get, "/nothing", idle, true, std::nullopt, 404},
      {"client over its cap", http::verb::get, "/", idle, false, std::nullopt, 429},
      {"stopping", http::verb::get, "/", stopping, true, std::nullopt, 503},
      // Health and metrics answer whatever the state and the client's cap.
      {"health", http::verb::get, "/healthz", requests_full, false, PageKind::kHealth, 0},
      {"health while draining", http::verb::get, "/healthz", draining, true, PageKind::kHealthStopping, 0},
      {"health while stopping", http::verb::head, "/healthz", stopping, true, PageKind::kHealthStopping, 0},
      {"health by POST", http::verb::post, "/healthz", idle, true, std::nullopt, 405, "GET, HEAD"},
      {"metrics", http::verb::get, "/metrics", stopping, false, PageKind::kMetrics, 0},
  };
  // The limits stay at their defaults, and rows rest on that: the caps the two full states reach,
  // and /files answering 404.
  ServerLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::request_header<> header;
    header.method(c.method);
    header.target(c.target);
    header.version(11);
    // An HTTP/1.1 header without a Host is refused with 400, as the next test shows, so every row
    // needs one to reach its own route.
    header.set(http::field::host, "127.0.0.1");
    const Route route = ChooseRoute(header, limits, c.state, [&] { return c.client_slot; });
    EXPECT_EQ(route.page, c.page);
    if (c.page) continue;
    // Stops the whole test if there is no refusal, since the lines below read through it.
    ASSERT_TRUE(route.refusal);
    EXPECT_EQ(route.refusal->status, c.status);
    // Null is turned into empty text on both sides, so a row without allow also fails when the
    // router names methods it should not.
    EXPECT_STREQ(route.refusal->allow ? route.refusal->allow : "", c.allow ? c.allow : "");
  }
}

// The header's framing and Host are judged before anything else.
TEST(ChooseRoute, RefusesBadFramingAndHostFirst) {
  ServerLimits limits;
  // With the server stopping, a sound header ends at 503. A 400 or 501 therefore shows that the
  // header was judged before the server's state.
  const RouteState stopping{1, 0, true, false};
  // A status of 0 marks a sound header. "gzip, chunked" gets 501 because chunked comes last and
  // still frames the body, though the coding is unsupported; "chunked, gzip" leaves the body's end
  // unknown and gets 400.
  struct Framing {
    unsigned version;
    const char* transfer_encoding;
    int hosts;
    int status;
  } cases[] = {
      {11, "chunked", 1, 0}, {10, "chunked", 1, 400}, {11, "gzip, chunked", 1, 501}, {11, "chunked, gzip", 1, 400},
      {11, nullptr, 0, 400}, {11, nullptr, 2, 400},   {10, nullptr, 0, 0},
  };
  for (const Framing& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << (c.transfer_encoding ? c.transfer_encoding : "-") << " "
                                    << c.hosts);
    http::request_header<> header;
    header.method(http::verb::post);
    header.target("/upload");
    header.version(c.version);
    if (c.transfer_encoding) header.set(http::field::transfer_encoding, c.transfer_encoding);
    // insert adds another field where set would replace the first, which is how the row with two
    // hosts gets both.
    for (int i = 0; i < c.hosts; ++i) header.insert(http::field::host, "127.0.0.1");
    // The client always has a slot here, so its cap cannot be what refuses the request.
    const Route route = ChooseRoute(header, limits, stopping, [] { return true; });
    // A sound header goes on to the stop's refusal.
    EXPECT_EQ(route.refusal ? route.refusal->status : 0, c.status ? c.status : 503);
  }
}

}  // namespace
}  // namespace pallun::host::serve
