// Access control and CORS in `pallun serve`: the bearer token an upload (and
// the files API) must carry when --auth-token-file is given, and the answer
// to a CORS preflight from an origin --cors-origin lists.
#include "host/serve_impl.h"

namespace pallun::host::serve {

using Connection = Server::Impl::Connection;

// A preflight (OPTIONS with Origin and Access-Control-Request-Method) from a
// listed origin gets 204 with what it may send; from any other origin, 403.
// The preflight carries no credentials, so it is answered before the token
// is asked for.
void Connection::AnswerPreflight() {
  const auto& header = parser_->get();
  const auto origin = header[http::field::origin];
  const std::string_view method(header["Access-Control-Request-Method"].data(),
                                header["Access-Control-Request-Method"].size());
  if (request_.cors_origin.empty() || method.empty()) return Refuse(403, "cross_site", "cross_site");
  Response response{http::status::no_content, request_.version};
  response.set(http::field::server, "pallun");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::access_control_allow_methods, CorsPolicy::kMethods);
  response.set(http::field::access_control_allow_headers, CorsPolicy::kHeaders);
  response.set(http::field::access_control_max_age, std::to_string(CorsPolicy::kMaxAge));
  response.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  if (!parser_->is_done()) request_.keep_alive = false;
  Send(std::move(response), !parser_->is_done());
}

// With tokens set, the request must carry one of them; else 401 (and the
// answer asks for a bearer token). The token is never logged: the access
// log shows its label in the session column's place when no session is known.
bool Connection::Authorized() {
  if (!server_.limits_.tokens || !server_.limits_.tokens->enabled()) return true;
  const auto& header = parser_->get();
  const auto value = header[http::field::authorization];
  if (auto label = server_.limits_.tokens->Check(std::string_view(value.data(), value.size()))) {
    request_.token_label = std::move(*label);
    return true;
  }
  Refuse(401, "unauthorized", "unauthorized");
  return false;
}

}  // namespace pallun::host::serve
