#include "host/serve_route.h"

#include <boost/asio/ip/address.hpp>

#include "host/serve_http.h"
#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// The value of a header field that may appear once only; nothing when it
// is missing, and `twice` set when it appears more than once.
std::optional<beast::string_view> Single(const http::request_header<>& header, http::field name, bool& twice) {
  auto [first, last] = header.equal_range(name);
  if (first == last) return std::nullopt;
  twice = std::next(first) != last;
  return first->value();
}

// Every Transfer-Encoding field, joined as one list.
std::string TransferCodings(const http::request_header<>& header) {
  std::string all;
  for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
    if (!all.empty()) all += ',';
    all.append(it->value().data(), it->value().size());
  }
  return all;
}

Route Refused(int status, const char* code, const char* text_key, const char* allow = nullptr) {
  Route route;
  route.refusal = RouteRefusal{status, code, text_key, allow};
  return route;
}

Route Page(PageKind page) {
  Route route;
  route.page = page;
  return route;
}

// The pages of a path, once the request counts for its client: the
// method, the capacity and the options they need.
Route ChoosePage(const http::request_header<>& header, std::string_view path, bool get, const ServerLimits& limits,
                 const RouteState& state) {
  const bool post = header.method() == http::verb::post;
  auto get_only = [&](PageKind page) {
    return get ? Page(page) : Refused(405, "method_not_allowed", "get_only", "GET, HEAD");
  };
  // A resumable request holds its two buffers while its body comes: it
  // counts among the requests under way, as an upload does.
  if (path == "/tus" || path.starts_with("/tus/")) {
    if (state.active > kRequestsPerPageSlot * limits.max_concurrent) return Refused(503, "busy", "busy");
    return Page(PageKind::kTus);
  }
  // The form and its files are answered from memory at once: they take no
  // slot of the uploads, so uploads that wait for their bodies never keep
  // a visitor from the form.
  if (path == "/") return get_only(PageKind::kForm);
  // How far an upload that named a progressid is (a second page polls it).
  if (path.starts_with("/progress/")) return get_only(PageKind::kProgress);
  if (path.starts_with("/assets/")) {
    if (!get) return get_only(PageKind::kAsset);
    return IsAsset(path) ? Page(PageKind::kAsset) : Refused(404, "not_found", "not_found");
  }
  if (path == "/files" || path.starts_with("/files/")) {
    return limits.files_api ? Page(PageKind::kFiles) : Refused(404, "not_found", "not_found");
  }
  if (path == "/upload") {
    if (!post) return Refused(405, "method_not_allowed", "post_only", "POST");
    // Upload pages working at once are capped; the requests under way, most
    // of them waiting for body bytes or for their client to read the answer,
    // are capped at a multiple of that (each holds at most the buffers of
    // its body's hand-off).
    if (state.working_pages >= limits.max_concurrent || state.active > kRequestsPerPageSlot * limits.max_concurrent)
      return Refused(503, "busy", "busy");
    return Page(PageKind::kUpload);
  }
  return Refused(404, "not_found", "not_found");
}

}  // namespace

Route ChooseRoute(const http::request_header<>& header, const ServerLimits& limits, const RouteState& state,
                  const std::function<bool()>& take_client_slot) {
  // The body's framing first: a body whose end is unknown must not be read
  // as the next request.
  if (header.find(http::field::transfer_encoding) != header.end()) {
    const TransferFraming framing = TransferEncodingFraming(TransferCodings(header));
    if (header.version() < 11 || framing == TransferFraming::kBad)
      return Refused(400, "bad_request", "bad_transfer_encoding");
    if (framing == TransferFraming::kUnsupported) return Refused(501, "not_implemented", "only_chunked");
  }
  bool hosts = false;
  const auto host = Single(header, http::field::host, hosts);
  if (hosts || (!host && header.version() >= 11)) return Refused(400, "bad_request", "one_host");

  // An Origin that --cors-origin lists is let through the cross-site check,
  // and its answers say so.
  std::string cors_origin;
  if (const auto origin = header[http::field::origin]; !origin.empty() && limits.cors.Allows(View(origin)))
    cors_origin = std::string(View(origin));
  auto with_origin = [&](Route route) {
    route.cors_origin = std::move(cors_origin);
    return route;
  };
  if (header.method() == http::verb::options && header.find(http::field::origin) != header.end())
    return with_origin(Page(PageKind::kPreflight));

  const beast::string_view target = header.target();
  const std::string_view path = View(target.substr(0, target.find('?')));
  const bool get = header.method() == http::verb::get || header.method() == http::verb::head;
  // Health and metrics answer even when the server is busy.
  if (path == "/healthz" || (path == "/metrics" && !limits.metrics_elsewhere)) {
    if (!get) return with_origin(Refused(405, "method_not_allowed", "get_only", "GET, HEAD"));
    if (path == "/metrics") return with_origin(Page(PageKind::kMetrics));
    return with_origin(Page(state.draining || state.stopping ? PageKind::kHealthStopping : PageKind::kHealth));
  }
  if (state.stopping) return with_origin(Refused(503, "stopping", "stopping"));
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > limits.max_header_fields)
    return with_origin(Refused(431, "header_too_large", "too_many_header_fields"));
  if (!take_client_slot()) return with_origin(Refused(429, "too_many_requests", "too_many_requests"));
  return with_origin(ChoosePage(header, path, get, limits, state));
}

std::optional<asio::ip::address> ForwardedAddress(const http::request_header<>& header) {
  std::string_view forwarded = View(header["X-Real-IP"]);
  if (forwarded.empty()) {
    forwarded = View(header["X-Forwarded-For"]);
    const std::size_t comma = forwarded.rfind(',');
    if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
  }
  while (!forwarded.empty() && (forwarded.back() == ' ' || forwarded.back() == '\t')) forwarded.remove_suffix(1);
  while (!forwarded.empty() && (forwarded.front() == ' ' || forwarded.front() == '\t')) forwarded.remove_prefix(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(forwarded), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsMultipartForm(const http::request_header<>& header) {
  std::string_view type = View(header[http::field::content_type]);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(beast::string_view(type.data(), type.size()), "multipart/form-data");
}

}  // namespace pallun::host::serve
