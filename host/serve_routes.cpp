// Routing in `pallun serve`: the page ChooseRoute picks (serve_route.h)
// served, or its refusal sent; the form, the short text answers, and the
// checks an upload passes before its body is read.
#include "host/page_context.h"
#include "host/serve_checks.h"
#include "host/serve_impl.h"
#include "host/serve_route.h"

namespace pallun::host::serve {

namespace {

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::Route() {
  const auto& header = parser_->get();
  const RouteState state{Count(), server_.working_pages_, server_.Stopping(), server_.draining_};
  // Behind a trusted proxy the forwarded address is the client, for the log
  // and for the per-client caps on requests and sessions.
  auto take_client_slot = [&] {
    request_.client_key = client_;
    if (server_.limits_.trust_proxy) {
      if (const auto forwarded = ForwardedAddress(header)) {
        request_.client = forwarded->to_string();
        request_.client_key = ClientKey(*forwarded);
      }
    }
    request_.language = ChooseLanguage(server_.settings_, View(header[http::field::accept_language]));
    request_.client_counted = server_.clients_.StartRequest(request_.client_key);
    return request_.client_counted;
  };
  const serve::Route route = ChooseRoute(header, server_.limits_, state, take_client_slot);
  request_.cors_origin = route.cors_origin;
  if (route.refusal) {
    const RouteRefusal& r = *route.refusal;
    return Refuse(r.status, r.code, r.text_key, r.allow);
  }
  switch (*route.page) {
    case PageKind::kPreflight:
      return AnswerPreflight();
    case PageKind::kMetrics:
      return ServeText(
          http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
          ServeMetrics().Render(server_.active_requests_, server_.sessions_.size(), server_.sessions_.provisional()));
    case PageKind::kHealthStopping:
      request_.retry_after = server_.limits_.drain.count() > 0 ? server_.limits_.drain : std::chrono::seconds(1);
      return ServeText(http::status::service_unavailable, "text/plain; charset=utf-8", "stopping\n");
    case PageKind::kHealth:
      return ServeText(http::status::ok, "text/plain; charset=utf-8", "ok\n");
    case PageKind::kTus:
      return ServeTus();
    case PageKind::kForm:
      return ServeForm();
    case PageKind::kProgress: {
      if (!Authorized()) return;
      const beast::string_view target = header.target();
      const beast::string_view id = target.substr(0, target.find('?')).substr(std::string_view("/progress/").size());
      return ServeText(http::status::ok, "application/json; charset=utf-8", ServeProgress().Json(View(id)));
    }
    case PageKind::kAsset:
      return ServeAsset();
    case PageKind::kFiles: {
      const beast::string_view target = header.target();
      const std::size_t question = target.find('?');
      return ServeFiles(View(target.substr(0, question)),
                        question == beast::string_view::npos ? std::string_view() : View(target.substr(question + 1)));
    }
    case PageKind::kUpload:
      return StartUpload();
  }
}

void Connection::ServeAsset() {
  const beast::string_view target = parser_->get().target();
  auto asset = AssetPage(View(target.substr(0, target.find('?'))));
  if (!asset) return Refuse(404, "not_found", "not_found");
  if (!parser_->is_done()) request_.keep_alive = false;
  Send(MakeResponse(http::status::ok, std::move(*asset)), !parser_->is_done());
}

// The form needs no session: the first upload makes one.
void Connection::ServeForm() {
  Response response;
  try {
    response = MakeResponse(http::status::ok,
                            FormPage(server_.platform_, server_.settings_, server_.charset_, request_.language));
    response.insert(http::field::vary, "Accept-Language");
    response.set(http::field::content_language, LanguageTag(request_.language));
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the form page failed: ", e.what());
    return Refuse(500, "server_error", "form_failed");
  }
  // A GET that carries a body is answered, then the connection closes.
  if (!parser_->is_done()) request_.keep_alive = false;
  Send(std::move(response), !parser_->is_done());
}

void Connection::ServeText(http::status status, std::string content_type, std::string body) {
  Response response = MakeResponse(status, PageOutput{std::move(content_type), std::move(body)});
  if (request_.retry_after) response.set(http::field::retry_after, std::to_string(request_.retry_after->count()));
  if (!parser_->is_done()) request_.keep_alive = false;
  Send(std::move(response), !parser_->is_done());
}

std::optional<std::string_view> Connection::SessionCookie() { return SessionCookie(parser_->get()); }

std::optional<std::string_view> Connection::SessionCookie(const http::request_header<>& header) {
  for (auto it = header.find(http::field::cookie); it != header.end() && it->name() == http::field::cookie; ++it) {
    beast::string_view value = it->value();
    if (auto v = CookieValue(std::string_view(value.data(), value.size()), server_.sessions_.cookie_name())) return v;
  }
  return std::nullopt;
}

// An upload is taken only from this server's own pages: a Host that names
// another server is a rebinding of a name to this address, and an Origin or
// Sec-Fetch-Site of another site is a form posted from another site's page.
// Clients that send neither (curl, scripts) are served.
//
// An upload needs a Host whatever its HTTP version: the form was served from
// an address the browser sends, and a request that names none could come
// through a rebound name unseen.
// Where a request that writes comes from: it must name this server (or an
// --allowed-hosts name) in Host, on any HTTP version, and must not come from
// another site (Sec-Fetch-Site, or Origin's scheme, host and port).
Connection::SiteCheck Connection::CheckSite() {
  const auto& header = parser_->get();
  if (header.find(http::field::host) == header.end()) return SiteCheck::kNoHost;
  const std::string_view host_text = View(header[http::field::host]);
  beast::error_code ec;
  const tcp::endpoint local = stream_.socket().local_endpoint(ec);
  if (ec || !HostAllowed(host_text, local, server_.limits_.allowed_hosts)) return SiteCheck::kForeignHost;
  const std::string scheme = RequestScheme(View(header["X-Forwarded-Proto"]), server_.limits_.trust_proxy);
  // An origin allowed by --cors-origin is another site the operator trusts.
  if (request_.cors_origin.empty() &&
      CrossSite(View(header[http::field::origin]), View(header["Sec-Fetch-Site"]), host_text, scheme))
    return SiteCheck::kCrossSite;
  return SiteCheck::kOk;
}

bool Connection::RefusedSite() {
  switch (CheckSite()) {
    case SiteCheck::kOk:
      return false;
    case SiteCheck::kNoHost:
      Refuse(403, "host_not_allowed", "host_missing");
      break;
    case SiteCheck::kForeignHost:
      Refuse(403, "host_not_allowed", "host_not_allowed");
      break;
    case SiteCheck::kCrossSite:
      Refuse(403, "cross_site", "cross_site");
      break;
  }
  return true;
}

void Connection::StartUpload() {
  const auto& header = parser_->get();
  if (RefusedSite()) return;
  // Another site is refused as such (403) whatever it carries; from here on the token decides.
  if (!Authorized()) return;
  request_.progress_id = ProgressIdOf(View(header.target()));
  // A digest of the body (RFC 9530) is checked once the page has read it:
  // Content-Digest first, else Repr-Digest (the same bytes: no coding is undone).
  for (const char* name : {"Content-Digest", "Repr-Digest"}) {
    const auto field = header[name];
    if (field.empty()) continue;
    bool bad = false;
    request_.checks.body_sha256 = Sha256Digest(View(field), bad);
    if (bad) return Refuse(400, "bad_digest", "bad_digest", nullptr, {{"name", name}});
    if (request_.checks.body_sha256) break;
  }
  // Only a form posted as multipart/form-data is read, and its body only then.
  if (!IsMultipartForm(header)) return Refuse(415, "unsupported_media_type", "multipart_only");
  if (PreUploadHook()) return;
  StartBody();
}

}  // namespace pallun::host::serve
