#include "host/serve_hooks.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pallun::host::serve {

namespace {

constexpr std::size_t kMostReply = 64 * 1024;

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
  parser.body_limit(kMostReply);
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

HookReply CallCommand(const HookSettings& settings, const std::string& payload) {
  HookReply reply;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    reply.failure = std::strerror(errno);
    return reply;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    reply.failure = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return reply;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : settings.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    reply.failure = "cannot run " + settings.command[0] + ": " + std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    return reply;
  }
  // The payload in, the answer out, both without blocking past the deadline.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  std::size_t sent = 0;
  bool out_open = true;
  int in_fd = in[1];
  if (payload.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool late = false;
  while (out_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, payload.data() + sent, payload.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) sent = payload.size();  // it does not read its input
      if (sent == payload.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t r = ::read(out[0], buffer, sizeof buffer);
      if (r > 0) {
        if (reply.body.size() < kMostReply) reply.body.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        out_open = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  int status = 0;
  if (late) {
    // The program this call started, by its id.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    reply.failure = "no answer within " + std::to_string(settings.timeout.count()) + " s";
    return reply;
  }
  // Its output is closed: it ends now or soon; it is waited for until the deadline.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reply.failure = "no answer within " + std::to_string(settings.timeout.count()) + " s";
      return reply;
    }
    ::usleep(2000);
  }
  reply.reached = true;
  reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  reply.approved = reply.status == 0;
  return reply;
}

}  // namespace

std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  if (out.empty()) throw std::invalid_argument("--hook-command needs a program");
  return out;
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

HookReply CallHook(const HookSettings& settings, const std::string& payload) {
  return settings.command.empty() ? CallUrl(settings, payload) : CallCommand(settings, payload);
}

std::string NewEventId() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char text[48];
  std::snprintf(text, sizeof text, "%013lld-%06llu", static_cast<long long>(ms),
                static_cast<unsigned long long>(counter.fetch_add(1) % 1000000));
  return text;
}

HookJournal::HookJournal(HookSettings settings, Logger log) : settings_(std::move(settings)), log_(std::move(log)) {
  std::error_code ec;
  std::filesystem::create_directories(settings_.journal, ec);
  if (ec || !std::filesystem::is_directory(settings_.journal))
    throw std::runtime_error("--hook-journal: cannot create " + settings_.journal.string());
}

HookJournal::~HookJournal() { Stop(); }

void HookJournal::Start() {
  thread_ = std::thread([this] { Run(); });
}

void HookJournal::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HookJournal::Add(const std::string& id, const std::string& json) {
  const auto path = settings_.journal / (id + ".json");
  const auto temp = settings_.journal / ("." + id + ".tmp");
  // Written whole and synced, then renamed: the sender sees whole events only.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < json.size();) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    log_("pallun serve: the hook event " + id + " could not be written to the journal: " + std::strerror(errno));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added_ = true;
  }
  wake_.notify_all();
  return true;
}

void HookJournal::Run() {
  auto wait = settings_.first_retry;
  for (;;) {
    // The oldest events first (their names sort by time).
    std::vector<std::filesystem::path> pending;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.journal, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".") && name.ends_with(".json")) pending.push_back(entry.path());
    }
    std::sort(pending.begin(), pending.end());
    bool failed = false;
    for (const auto& path : pending) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const HookReply reply = CallHook(settings_, text.str());
      if (reply.reached && reply.approved) {
        std::filesystem::remove(path, ec);
        wait = settings_.first_retry;
        continue;
      }
      log_("pallun serve: the hook did not take the event " + path.stem().string() + " (" +
           (reply.reached ? "status " + std::to_string(reply.status) : reply.failure) + "); it is sent again in " +
           std::to_string(wait.count()) + " ms");
      failed = true;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    if (failed) {
      // A new event does not cut the wait short: the hook is down.
      wake_.wait_for(lock, wait, [this] { return stop_; });
      wait = std::min<std::chrono::milliseconds>(wait * 2, settings_.longest_retry);
    } else {
      wake_.wait(lock, [this] { return stop_ || added_; });
    }
    added_ = false;
    if (stop_) return;
  }
}

}  // namespace pallun::host::serve
