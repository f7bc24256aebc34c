// Routing and answers in `pallun serve`: which page a request gets, the form
// and the upload page, and the refusals.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

bool WantsJson(const http::request_header<>& header) {
  std::string accept(header[http::field::accept]);
  std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char c) { return std::tolower(c); });
  return accept.find("application/json") != std::string::npos;
}

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::Route() {
  const auto& header = parser_->get();
  const std::size_t active = Count();

  if (server_.Stopping()) return Refuse(503, "服务正在停止", "服务器正在停止，请稍后再试。");
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > server_.limits_.max_header_fields)
    return Refuse(431, "请求头太多", "请求头的字段数超过了上限。");
  if (active > server_.limits_.max_concurrent) return Refuse(503, "服务繁忙", "同时处理的请求已达上限，请稍后再试。");

  beast::string_view target = header.target();
  const beast::string_view path = target.substr(0, target.find('?'));
  const bool get = header.method() == http::verb::get || request_.head;
  const bool post = header.method() == http::verb::post;
  if (path == "/") {
    if (!get) return Refuse(405, "方法不允许", "这个地址只接受 GET。", "GET, HEAD");
    return ServeForm();
  }
  if (path == "/upload") {
    if (!post) return Refuse(405, "方法不允许", "这个地址只接受 POST。", "POST");
    return StartUpload();
  }
  return Refuse(404, "找不到页面", "这个地址没有页面。");
}

void Connection::ServeForm() {
  Response response;
  try {
    auto lease = server_.sessions_.Acquire(SessionCookie());
    server_.sessions_.Release(lease.session);
    request_.session_label = lease.session->id;
    request_.new_token = lease.new_token;
    response = MakeResponse(http::status::ok, FormPage(server_.platform_, server_.settings_, server_.charset_));
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the form page failed: ", e.what());
    return Refuse(500, "服务器错误", "表单页面生成失败。");
  }
  // A GET that carries a body is answered, then the connection closes.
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

void Connection::StartUpload() { StartBody(); }

// The body is complete: the upload page runs on it in the session's queue.
void Connection::RunUpload() {
  auto message = parser_->release();
  Bytes body = TakeBody(message);
  request_.body_bytes = body.size();
  const bool json = WantsJson(message);
  request_.keep_alive = message.keep_alive();
  request_.version = message.version();
  parser_.reset();

  SessionTable::Lease lease;
  try {
    lease = server_.sessions_.Acquire(SessionCookie(message));
  } catch (const std::exception& e) {
    server_.Log("pallun serve: no session for the upload: ", e.what());
    return Refuse(500, "服务器错误", "无法建立会话。");
  }
  request_.session_label = lease.session->id;
  request_.new_token = lease.new_token;
  busy_ = true;

  // The session's pages run one at a time on the pool; the connection waits
  // for its answer. The work guard keeps the network threads running until
  // the answer is written. Nothing escapes the task: a page that fails, or
  // a failure while making its answer, is answered with 500.
  auto guard = asio::make_work_guard(server_.io_);
  asio::post(lease.session->pages, [self = shared_from_this(), session = lease.session, body = std::move(body), json,
                                    guard = std::move(guard)]() mutable {
    std::optional<Response> response;
    try {
      PageOutput page = UploadPage(self->server_.platform_, self->server_.settings_, self->server_.charset_,
                                   std::move(body), session->id, json);
      response = self->MakeResponse(http::status::ok, std::move(page));
    } catch (const std::exception& e) {
      self->server_.Log("pallun serve: the upload page failed: ", e.what());
    } catch (...) {
      self->server_.Log("pallun serve: the upload page failed", nullptr);
    }
    body = Bytes();
    try {
      self->server_.sessions_.Release(session);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response), guard = std::move(guard)]() mutable {
                   if (response) return self->Send(std::move(*response), false);
                   self->Refuse(500, "服务器错误", "上传页面运行失败。");
                 });
    } catch (...) {
      // Without an answer the connection closes once its last reference goes.
      self->server_.Log("pallun serve: the upload page could not be answered", nullptr);
    }
  });
}

Response Connection::MakeResponse(http::status status, PageOutput page) {
  Response response{status, request_.version};
  response.set(http::field::server, "pallun");
  response.set(http::field::content_type, page.content_type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy", kSecurityPolicy);
  if (request_.new_token) {
    response.set(http::field::set_cookie,
                 server_.sessions_.cookie_name() + "=" + *request_.new_token + "; Path=/; HttpOnly; SameSite=Lax");
  }
  response.body() = std::move(page.body);
  return response;
}

// Answers a request that is not served; a body still unread is dropped and
// the connection closes. When even the page cannot be made, a bare 500 is
// sent, or at the very least the connection closes.
void Connection::Refuse(int status, const char* title, const std::string& text, const char* allow) {
  const bool unread_body =
      parser_ && (!parser_->is_header_done() || (!parser_->is_done() && !request_.body.direct_done));
  if (unread_body || status >= 500 || status == 413 || status == 431 || status == 400) request_.keep_alive = false;
  try {
    if (parser_ && parser_->is_header_done()) request_.version = parser_->get().version();
    Response response = MakeResponse(static_cast<http::status>(status),
                                     MessagePage(server_.platform_, server_.charset_, status, title, text));
    if (allow) response.set(http::field::allow, allow);
    return Send(std::move(response), unread_body);
  } catch (const std::exception& e) {
    server_.Log("pallun serve: a refusal page failed: ", e.what());
  }
  request_.keep_alive = false;
  try {
    Response response{http::status::internal_server_error, request_.version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "500 Internal Server Error\n";
    return Send(std::move(response), unread_body);
  } catch (...) {
  }
  Finish(kClosed, 0, "no answer could be made");
  Close();
}

void Connection::RefuseTooLarge() {
  const Text limit = server_.platform_.FormatNumber2(static_cast<double>(server_.limits_.max_request) / 1048576.0);
  Refuse(413, "请求太大", "这次上传的内容超过了每次请求 " + posix::ToUtf8(limit) + " MiB 的上限，没有被接收。");
}

}  // namespace pallun::host::serve
