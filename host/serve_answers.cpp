// The answers of `pallun serve`'s connections: the headers every answer
// carries, and the refusals (JSON or a short page, in the request's language).
#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

// The pages' script and style sheet are files of their own (/assets/...), so
// no inline script or style is allowed.
const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

using Connection = Server::Impl::Connection;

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
