// Which page answers a request in `pallun serve`: a function of the request
// header, the server's limits and its state at that moment, with no socket,
// that gives a page or a refusal. The connection then serves the page
// (serve_routes.cpp) or sends the refusal.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/serve_server.h"

namespace pallun::host::serve {

enum class PageKind {
  kPreflight,       // OPTIONS with an Origin: a CORS preflight
  kMetrics,         // GET /metrics
  kHealth,          // GET /healthz: ok
  kHealthStopping,  // GET /healthz while draining or stopping: 503
  kTus,             // /tus, /tus/...: the resumable road
  kForm,            // GET /
  kProgress,        // GET /progress/ID
  kAsset,           // GET /assets/NAME, a name AssetPage knows
  kFiles,           // /files, /files/NAME (--files-api)
  kUpload,          // POST /upload
};

// A refusal as Connection::Refuse sends it.
struct RouteRefusal {
  int status = 0;
  const char* code = "";
  const char* text_key = "";
  const char* allow = nullptr;  // the Allow header of a 405
};

// The server at the moment the request's header came.
struct RouteState {
  std::size_t active = 0;         // requests under way, this one included
  std::size_t working_pages = 0;  // upload pages working
  bool stopping = false;
  bool draining = false;
};

struct Route {
  std::optional<PageKind> page;  // set unless refused
  std::optional<RouteRefusal> refusal;
  // The Origin, when --cors-origin lists it: its answers allow it.
  std::string cors_origin;
};

// The page for a request whose header is `header` (HTTP version `version`).
// `take_client_slot` is called once the request is one the per-client cap on
// requests counts: false refuses it with 429.
Route ChooseRoute(const boost::beast::http::request_header<>& header, const ServerLimits& limits,
                  const RouteState& state, const std::function<bool()>& take_client_slot);

// The address a trusted proxy (--trust-proxy) forwards: X-Real-IP, else the
// last entry of X-Forwarded-For (the one the proxy added itself); nothing
// unless it is a valid IP address.
std::optional<boost::asio::ip::address> ForwardedAddress(const boost::beast::http::request_header<>& header);

// POST /upload takes a form posted as multipart/form-data, whatever its parameters.
bool IsMultipartForm(const boost::beast::http::request_header<>& header);

}  // namespace pallun::host::serve
