// The hook called by URL: one POST of the event, over TLS for https://, the
// certificate always verified against the system's store or --hook-ca-file.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "host/serve_hooks.h"

namespace pallun::host::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

struct Url {
  bool tls = false;  // https://
  std::string host, port, target;
};

std::optional<Url> ParseUrl(const std::string& url) {
  Url out;
  std::string rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    out.tls = true;
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::size_t colon = authority.rfind(':');
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1 : std::string::npos;
  } else {
    out.host = authority.substr(0, colon);
  }
  out.port = colon == std::string::npos ? (out.tls ? "443" : "80") : authority.substr(colon + 1);
  if (out.host.empty() || out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return out;
}

// The TLS client context of a CA file (empty: the system's store), made
// once and shared by every call: loading a store costs more than a call.
// The peer's certificate is always verified.
std::shared_ptr<ssl::context> TlsContext(const std::string& ca_file) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> made;
  std::lock_guard lock(mutex);
  auto& context = made[ca_file];
  if (!context) {
    auto fresh = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    fresh->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
    std::string failure;
    if (ca_file.empty()) {
      fresh->set_default_verify_paths(ec);
      if (ec) failure = "the system's certificate store could not be loaded: " + ec.message();
    } else if (std::ifstream probe(ca_file); !probe) {
      failure = "--hook-ca-file " + ca_file + ": " + std::strerror(errno);
    } else {
      fresh->load_verify_file(ca_file, ec);
      if (ec) failure = "--hook-ca-file " + ca_file + " holds no PEM certificate";
    }
    if (!failure.empty()) {
      made.erase(ca_file);
      throw std::runtime_error(failure);
    }
    fresh->set_verify_mode(ssl::verify_peer);
    context = std::move(fresh);
  }
  return context;
}

// Why a handshake failed, with the certificate check's own reason when that
// is what failed (an unknown issuer, another host's name, an expired one).
std::string TlsFailure(const beast::error_code& ec, SSL* handle) {
  const long verdict = SSL_get_verify_result(handle);
  if (verdict != X509_V_OK)
    return "the hook's certificate was refused: " + std::string(X509_verify_cert_error_string(verdict));
  return ec.message();
}

// One POST to the hook's URL, over TLS for https://. Asynchronous calls on
// a context of this call's own, so that the timeout bounds every step
// (resolve, connect, the TLS handshake, write, read).
template <class Stream>
HookReply Exchange(const HookSettings& settings, const Url& url, asio::io_context& io, Stream& stream,
                   const std::string& payload) {
  HookReply reply;
  asio::ip::tcp::resolver resolver(io);
  beast::flat_buffer buffer;
  http::request<http::string_body> request{http::verb::post, url.target, 11};
  // An IPv6 address goes in brackets in the Host field.
  const std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  request.set(http::field::host, host + ":" + url.port);
  request.set(http::field::user_agent, "pallun-serve-hook");
  request.set(http::field::content_type, "application/json");
  request.keep_alive(false);
  request.body() = payload;
  request.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMostHookReply);
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  beast::error_code failed;
  bool handshake_failed = false;
  auto& socket = beast::get_lowest_layer(stream);
  asio::steady_timer guard(io);
  guard.expires_at(deadline);
  guard.async_wait([&](beast::error_code ec) {
    if (!ec) {
      resolver.cancel();
      socket.cancel();
    }
  });
  auto fail = [&](beast::error_code ec) {
    failed = ec;
    guard.cancel();
  };
  auto read = [&] { http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { fail(ec); }); };
  auto write = [&] {
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) { ec ? fail(ec) : read(); });
  };
  resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, auto results) {
    if (ec) return fail(ec);
    socket.expires_at(deadline);
    socket.async_connect(results, [&](beast::error_code ec, auto) {
      if (ec) return fail(ec);
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        write();
      } else {
        stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (ec) {
            handshake_failed = true;
            return fail(ec);
          }
          write();
        });
      }
    });
  });
  io.run();
  if (failed) {
    if (failed == beast::error::timeout || failed == asio::error::operation_aborted) {
      reply.failure = "no answer within " + std::to_string(settings.timeout.count()) + " s";
    } else if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      reply.failure = handshake_failed ? TlsFailure(failed, stream.native_handle()) : failed.message();
    } else {
      reply.failure = failed.message();
    }
    return reply;
  }
  reply.reached = true;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.approved = reply.status >= 200 && reply.status < 300;
  reply.body = parser.get().body();
  return reply;
}

}  // namespace

HookReply CallUrl(const HookSettings& settings, const std::string& payload) {
  HookReply reply;
  const auto url = ParseUrl(settings.url);
  if (!url) {
    reply.failure = "bad hook URL";
    return reply;
  }
  asio::io_context io;
  if (!url->tls) {
    beast::tcp_stream stream(io);
    return Exchange(settings, *url, io, stream, payload);
  }
  std::shared_ptr<ssl::context> context;
  try {
    context = TlsContext(settings.ca_file);
  } catch (const std::runtime_error& e) {
    reply.failure = e.what();
    return reply;
  }
  beast::ssl_stream<beast::tcp_stream> stream(io, *context);
  SSL* handle = stream.native_handle();
  // The certificate must name the URL's host: its address for an IP
  // address, else the name (which also goes out as SNI).
  X509_VERIFY_PARAM* check = SSL_get0_param(handle);
  beast::error_code not_address;
  asio::ip::make_address(url->host, not_address);
  const bool named = not_address.failed();
  if (named) {
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(check, url->host.c_str(), url->host.size()) != 1 ||
        SSL_set_tlsext_host_name(handle, url->host.c_str()) != 1) {
      reply.failure = "the hook's host name cannot be checked: " + url->host;
      return reply;
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(check, url->host.c_str()) != 1) {
    reply.failure = "the hook's address cannot be checked: " + url->host;
    return reply;
  }
  return Exchange(settings, *url, io, stream, payload);
}

void CheckHookUrl(const std::string& url, const std::string& ca_file) {
  const auto parsed = ParseUrl(url);
  if (!parsed)
    throw std::invalid_argument("--hook-url takes http://HOST[:PORT]/PATH or https://..., not '" + url + "'");
  // The store or the CA file is loaded now: one that cannot be read stops
  // the start rather than every call.
  if (parsed->tls) {
    try {
      TlsContext(ca_file);
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(e.what());
    }
  }
}

}  // namespace pallun::host::serve
