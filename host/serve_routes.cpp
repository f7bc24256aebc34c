// Routing and answers in `pallun serve`: which page a request gets, the form
// and the upload page, and the refusals.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <span>

#include "host/page_context.h"
#include "host/serve_checks.h"
#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// The pages' script and style sheet are files of their own (/assets/...), so
// no inline script or style is allowed.
const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// POST /upload takes a form posted as multipart/form-data, whatever its parameters.
bool IsMultipartForm(const http::request_header<>& header) {
  std::string_view type = View(header[http::field::content_type]);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(beast::string_view(type.data(), type.size()), "multipart/form-data");
}

// The address a trusted proxy (--trust-proxy) forwards: X-Real-IP, else the
// last entry of X-Forwarded-For (the one the proxy added itself); nothing
// unless it is a valid IP address.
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

// What of a page's answer is kept in memory while its client reads it; a
// larger answer waits in a spool file.
constexpr std::size_t kAnswerInMemory = 256 * 1024;
constexpr std::size_t kAnswerPiece = 64 * 1024;

// A page's answer made in full, to be written as the client takes it: the
// page and its results are let go at once, so a client that reads slowly,
// or not at all, holds a bounded buffer rather than a page's results.
class BufferedAnswer final : public PageStream {
 public:
  BufferedAnswer(std::deque<std::string> pieces, std::shared_ptr<Spool> spool)
      : pieces_(std::move(pieces)), spool_(std::move(spool)) {}

  bool Next(std::string& piece) override {
    if (spool_) {
      const std::uint64_t left = spool_->size() - read_;
      if (left == 0) return false;
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kAnswerPiece)));
      spool_->Read(read_, std::span(reinterpret_cast<unsigned char*>(piece.data()), piece.size()));
      read_ += piece.size();
      return true;
    }
    if (pieces_.empty()) return false;
    piece = std::move(pieces_.front());
    pieces_.pop_front();
    return true;
  }

 private:
  std::deque<std::string> pieces_;
  std::shared_ptr<Spool> spool_;
  std::uint64_t read_ = 0;
};

// Runs `stream` to its end: in memory up to kAnswerInMemory, beyond that in a
// spool. Throws what the stream or the spool throws.
std::unique_ptr<PageStream> Buffer(PageStream& stream, Platform& platform) {
  std::deque<std::string> pieces;
  std::size_t held = 0;
  std::shared_ptr<Spool> spool;
  std::string piece;
  while (stream.Next(piece)) {
    if (piece.empty()) continue;
    if (!spool && held + piece.size() > kAnswerInMemory) {
      spool = platform.CreateSpool();
      for (const std::string& before : pieces)
        spool->Append(std::span(reinterpret_cast<const unsigned char*>(before.data()), before.size()));
      pieces.clear();
    }
    if (spool) {
      spool->Append(std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
    } else {
      held += piece.size();
      pieces.push_back(std::move(piece));
      piece = {};
    }
  }
  return std::make_unique<BufferedAnswer>(std::move(pieces), std::move(spool));
}

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::Route() {
  const auto& header = parser_->get();
  const std::size_t active = Count();

  // The body's framing first: a body whose end is unknown must not be read
  // as the next request.
  if (header.find(http::field::transfer_encoding) != header.end()) {
    const TransferFraming framing = TransferEncodingFraming(TransferCodings(header));
    if (request_.version < 11 || framing == TransferFraming::kBad)
      return Refuse(400, "bad_request", "bad_transfer_encoding");
    if (framing == TransferFraming::kUnsupported) return Refuse(501, "not_implemented", "only_chunked");
  }
  bool hosts = false;
  const auto host = Single(header, http::field::host, hosts);
  if (hosts || (!host && request_.version >= 11)) return Refuse(400, "bad_request", "one_host");

  // An Origin that --cors-origin lists is let through the cross-site check,
  // and its answers say so.
  if (const auto origin = header[http::field::origin]; !origin.empty() && server_.limits_.cors.Allows(View(origin)))
    request_.cors_origin = std::string(View(origin));
  if (header.method() == http::verb::options && header.find(http::field::origin) != header.end())
    return AnswerPreflight();

  beast::string_view target = header.target();
  const beast::string_view path = target.substr(0, target.find('?'));
  const bool get = header.method() == http::verb::get || request_.head;
  const bool post = header.method() == http::verb::post;
  // Health and metrics answer even when the server is busy.
  if (path == "/healthz" || (path == "/metrics" && !server_.limits_.metrics_elsewhere)) {
    if (!get) return Refuse(405, "method_not_allowed", "get_only", "GET, HEAD");
    if (path == "/metrics")
      return ServeText(
          http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
          ServeMetrics().Render(server_.active_requests_, server_.sessions_.size(), server_.sessions_.provisional()));
    if (server_.draining_ || server_.Stopping()) {
      request_.retry_after = server_.limits_.drain.count() > 0 ? server_.limits_.drain : std::chrono::seconds(1);
      return ServeText(http::status::service_unavailable, "text/plain; charset=utf-8", "stopping\n");
    }
    return ServeText(http::status::ok, "text/plain; charset=utf-8", "ok\n");
  }

  if (server_.Stopping()) return Refuse(503, "stopping", "stopping");
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > server_.limits_.max_header_fields)
    return Refuse(431, "header_too_large", "too_many_header_fields");
  // Behind a trusted proxy the forwarded address is the client, for the log
  // and for the per-client caps on requests and sessions.
  request_.client_key = client_;
  if (server_.limits_.trust_proxy) {
    if (const auto forwarded = ForwardedAddress(header)) {
      request_.client = forwarded->to_string();
      request_.client_key = ClientKey(*forwarded);
    }
  }
  request_.language = ChooseLanguage(server_.settings_, View(header[http::field::accept_language]));
  request_.client_counted = server_.clients_.StartRequest(request_.client_key);
  if (!request_.client_counted) return Refuse(429, "too_many_requests", "too_many_requests");

  // A resumable request holds its two buffers while its body comes: it
  // counts among the requests under way, as an upload does.
  if (path == "/tus" || path.starts_with("/tus/")) {
    if (active > kRequestsPerPageSlot * server_.limits_.max_concurrent) return Refuse(503, "busy", "busy");
    return ServeTus();
  }
  // The form and its files are answered from memory at once: they take no
  // slot of the uploads, so uploads that wait for their bodies never keep
  // a visitor from the form.
  if (path == "/") {
    if (!get) return Refuse(405, "method_not_allowed", "get_only", "GET, HEAD");
    return ServeForm();
  }
  // How far an upload that named a progressid is (a second page polls it).
  if (path.starts_with("/progress/")) {
    if (!get) return Refuse(405, "method_not_allowed", "get_only", "GET, HEAD");
    if (!Authorized()) return;
    const beast::string_view id = path.substr(std::string_view("/progress/").size());
    return ServeText(http::status::ok, "application/json; charset=utf-8", ServeProgress().Json(View(id)));
  }
  if (path.starts_with("/assets/")) {
    if (!get) return Refuse(405, "method_not_allowed", "get_only", "GET, HEAD");
    if (auto asset = AssetPage(View(path))) {
      if (!parser_->is_done()) request_.keep_alive = false;
      return Send(MakeResponse(http::status::ok, std::move(*asset)), !parser_->is_done());
    }
    return Refuse(404, "not_found", "not_found");
  }
  if (path == "/files" || path.starts_with("/files/")) {
    if (!server_.limits_.files_api) return Refuse(404, "not_found", "not_found");
    const std::size_t question = target.find('?');
    return ServeFiles(View(path),
                      question == beast::string_view::npos ? std::string_view() : View(target.substr(question + 1)));
  }
  if (path == "/upload") {
    if (!post) return Refuse(405, "method_not_allowed", "post_only", "POST");
    // Upload pages working at once are capped; the requests under way, most
    // of them waiting for body bytes or for their client to read the answer,
    // are capped at a multiple of that (each holds at most the buffers of
    // its body's hand-off).
    if (server_.working_pages_ >= server_.limits_.max_concurrent ||
        active > kRequestsPerPageSlot * server_.limits_.max_concurrent)
      return Refuse(503, "busy", "busy");
    return StartUpload();
  }
  return Refuse(404, "not_found", "not_found");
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

void Connection::StartUpload() {
  const auto& header = parser_->get();
  switch (CheckSite()) {
    case SiteCheck::kOk:
      break;
    case SiteCheck::kNoHost:
      return Refuse(403, "host_not_allowed", "host_missing");
    case SiteCheck::kForeignHost:
      return Refuse(403, "host_not_allowed", "host_not_allowed");
    case SiteCheck::kCrossSite:
      return Refuse(403, "cross_site", "cross_site");
  }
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

// The body has begun (a buffer's worth of it, or all): the upload page
// starts now and reads it from the hand-off as it arrives. The parser stays,
// with the header, until the body is done.
bool Connection::StartPipedUpload() {
  const auto& header = parser_->get();
  request_.body.page_started = true;
  request_.keep_alive = header.keep_alive();
  request_.version = header.version();
  PostUpload(request_.body.pipe, request_.body.pipe);
  return !request_.body.answered;
}

// The upload's session, taken before its body is read: a refusal goes out
// before any interim answer and before any of the body is waited for.
bool Connection::AcquireSession() {
  SessionTable::Lease lease;
  try {
    // A session lasts once its cookie comes back, as far as the address's
    // allowance of new sessions goes; beyond it, it stays provisional.
    lease = server_.sessions_.Acquire(SessionCookie(),
                                      [this] { return !server_.clients_.TakeNewSession(request_.client_key); });
  } catch (const std::exception& e) {
    server_.Log("pallun serve: no session for the upload: ", e.what());
    Refuse(500, "server_error", "no_session");
    return false;
  }
  request_.session_label = lease.session->id;
  request_.new_token = lease.new_token;
  request_.body.session = std::move(lease.session);
  return true;
}

// A session taken for a page that never started is given back.
void Connection::ReleaseSession() {
  if (auto session = std::move(request_.body.session)) server_.sessions_.Release(session);
}

void Connection::PostUpload(std::shared_ptr<RequestObject> request, std::shared_ptr<BodyPipe> pipe) {
  const bool json = request_.json;
  const UploadChecks checks = request_.checks;
  std::shared_ptr<Session> session = std::move(request_.body.session);
  busy_ = true;
  ++server_.working_pages_;
  if (pipe) pipe->CountWaits(&server_.working_pages_);

  // The session's pages run one at a time on the pool; the connection waits
  // for its answer. The work guard keeps the network threads running until
  // the answer is written. Nothing escapes the task: a page that fails, or
  // a failure while making its answer, is answered with 500.
  auto guard = asio::make_work_guard(server_.io_);
  auto& pages = session->pages;
  asio::post(pages, [self = shared_from_this(), session = std::move(session), request = std::move(request),
                     pipe = std::move(pipe), json, checks, guard = std::move(guard)]() mutable {
    std::optional<StreamedPage> response;
    try {
      response = UploadPage(self->server_.platform_, self->server_.settings_, self->server_.charset_,
                            self->request_.language, request, session->id, json, checks);
      for (const std::string& line : response->log_lines) self->server_.Log(line);
      if (!response->refusal) self->PostResult(*response);
      ServeMetrics().CountFilesSaved(response->files_saved);
      ServeMetrics().CountFilesRefused(response->files_not_saved);
      // The answer is made now, on the page's thread, and the page's results
      // go; one that cannot be made whole is a 500, not a cut-off answer.
      try {
        if (response->body) response->body = Buffer(*response->body, self->server_.platform_);
      } catch (const std::exception& e) {
        self->server_.Log("pallun serve: the upload page's answer failed: ", e.what());
        response.reset();
      }
    } catch (const std::exception& e) {
      self->server_.Log("pallun serve: the upload page failed: ", e.what());
    } catch (...) {
      self->server_.Log("pallun serve: the upload page failed", nullptr);
    }
    // Whatever the page left unread is read and dropped, so the body ends
    // and the connection can answer; a page that refused the request leaves
    // the rest of the body to its refusal, which closes the connection.
    const bool refused = response && response->refusal && !response->refusal->read_rest;
    if (pipe && !refused) pipe->Drain();
    // A page that could not read its form (no part, a failure) ends its
    // upload's progress as failed; a refused file is still a body read.
    if (pipe && pipe->progress())
      pipe->progress()->End(!response || response->status == 400 || response->status >= 500);
    request.reset();
    // The page is done: its answer is written from what it left, with no page slot held.
    --self->server_.working_pages_;
    try {
      self->server_.sessions_.Release(session);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response), guard = std::move(guard)]() mutable {
                   // A refusal already answered a body that did not come whole.
                   if (self->request_.body.answered) return;
                   if (response && response->refusal) {
                     const PageRefusal& r = *response->refusal;
                     return self->Refuse(r.status, r.code, r.text_key, nullptr, r.values);
                   }
                   self->parser_.reset();
                   if (response) return self->SendStream(std::move(*response));
                   self->Refuse(500, "server_error", "page_failed");
                 });
    } catch (...) {
      // Without an answer the connection closes once its last reference goes.
      self->server_.Log("pallun serve: the upload page could not be answered", nullptr);
    }
  });
}

void Connection::SetHeaders(http::fields& fields, const std::string& content_type) {
  fields.set(http::field::server, "pallun");
  fields.set(http::field::content_type, content_type);
  fields.set(http::field::cache_control, "no-store");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("X-Frame-Options", "DENY");
  // Same-origin requests keep their Origin (a form posted under no-referrer
  // sends "null"), other sites learn nothing.
  fields.set("Referrer-Policy", "same-origin");
  fields.set("Content-Security-Policy", kSecurityPolicy);
  if (!request_.cors_origin.empty()) {
    fields.set(http::field::access_control_allow_origin, request_.cors_origin);
    fields.set(http::field::access_control_expose_headers, CorsPolicy::kExposed);
    fields.set(http::field::vary, "Origin");
  }
  if (request_.new_token) {
    fields.set(http::field::set_cookie,
               server_.sessions_.cookie_name() + "=" + *request_.new_token + "; Path=/; HttpOnly; SameSite=Lax");
  }
}

Response Connection::MakeResponse(http::status status, PageOutput page) {
  Response response{status, request_.version};
  SetHeaders(response, page.content_type);
  response.body() = std::move(page.body);
  return response;
}

// Answers a request that is not served; a body still unread is dropped
// (except after a 408: a client too slow to send is not waited for) and the
// connection closes. The answer is JSON when the client asked for JSON, else
// a short page. When even that cannot be made, a bare 500 is sent, or at the
// very least the connection closes. Its title and text are in the
// request's language, its code the same in both.
//
// Every 429 and 503 tells when to try again: the wait the refusal set, else
// a second.
void Connection::Refuse(int status, const char* code, const char* text_key, const char* allow,
                        const TextValues& values) {
  StopPipe();
  const bool unread_body =
      parser_ && (!parser_->is_header_done() || (!parser_->is_done() && !request_.body.direct_done));
  if (unread_body || status >= 500 || status == 413 || status == 431 || status == 400 || status == 408)
    request_.keep_alive = false;
  const bool drain = unread_body && status != 408;
  try {
    if (parser_ && parser_->is_header_done()) {
      request_.version = parser_->get().version();
      request_.language = ChooseLanguage(server_.settings_, View(parser_->get()[http::field::accept_language]));
    }
    const auto [title, text] = RefusalTexts(request_.language, status, text_key, values);
    PostRefused(status, code, text);
    PageOutput page = request_.json ? PageOutput{"application/json; charset=utf-8", ErrorJson(status, code, text)}
                                    : MessagePage(server_.platform_, server_.charset_, request_.language, title, text);
    Response response = MakeResponse(static_cast<http::status>(status), std::move(page));
    if (allow) response.set(http::field::allow, allow);
    if (status == 401) response.set(http::field::www_authenticate, "Bearer realm=\"pallun\"");
    response.set(http::field::content_language, LanguageTag(request_.language));
    response.set(http::field::vary, "Accept-Language");
    if (!request_.retry_after && (status == 429 || status == 503)) request_.retry_after = std::chrono::seconds(1);
    if (request_.retry_after) response.set(http::field::retry_after, std::to_string(request_.retry_after->count()));
    return Send(std::move(response), drain);
  } catch (const std::exception& e) {
    server_.Log("pallun serve: a refusal page failed: ", e.what());
  }
  request_.keep_alive = false;
  try {
    Response response{http::status::internal_server_error, request_.version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "500 Internal Server Error\n";
    return Send(std::move(response), drain);
  } catch (...) {
  }
  Finish(kClosed, 0, "no answer could be made");
  Close();
}

void Connection::RefuseTooLarge() {
  const Text limit = server_.platform_.FormatNumber2(static_cast<double>(server_.limits_.max_request) / 1048576.0);
  Refuse(413, "too_large", "too_large", nullptr, {{"limit", posix::ToUtf8(limit)}});
}

}  // namespace pallun::host::serve
