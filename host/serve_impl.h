// The inside of `pallun serve`, shared by its parts: the server (listener,
// signals, the tables of connections and sessions; serve_listener.cpp) and
// one client connection, whose code is split by concern, one file each:
// reading request headers and writing answers (serve_connection.cpp), bodies
// (serve_body.cpp), routing (serve_route.cpp, a function of the header, and
// serve_routes.cpp, which serves its pick), the upload page's run on the page
// threads (serve_upload.cpp), answer headers and refusals (serve_answers.cpp),
// tokens and CORS (serve_access.cpp), hooks (serve_hook_events.cpp), the files
// API (serve_files.cpp), the resumable road (tus_connection.cpp) and the
// access log (serve_access_log.cpp).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "host/serve_clients.h"
#include "host/serve_files.h"
#include "host/serve_http.h"
#include "host/serve_metrics.h"
#include "host/serve_metrics_listener.h"
#include "host/serve_pipe.h"
#include "host/serve_server.h"
#include "host/serve_sessions.h"

namespace pallun::host::tus {
class Service;
struct TusAnswer;
}  // namespace pallun::host::tus

namespace pallun::host::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

// Requests under way allowed per upload page slot (--max-concurrent): the
// rest wait for body bytes or for their client to read the answer.
constexpr std::size_t kRequestsPerPageSlot = 4;
// The page threads: one for every upload that may be under way, so that
// pages waiting for body bytes (which hold no page slot) never keep a page
// that has its bytes from running; at most this many.
constexpr std::size_t kMostPageThreads = 512;

// The status logged for a request that was never answered.
constexpr int kClosed = 0;

// A client address as the client table keys it: the address's bytes.
inline std::string ClientKey(const asio::ip::address& address) {
  std::string key;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    key.assign(bytes.begin(), bytes.end());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    key.assign(bytes.begin(), bytes.end());
  }
  return key;
}

// The resumable road's service, as the server starts it (tus_connection.cpp).
std::shared_ptr<tus::Service> MakeTusService(posix::PosixPlatform& platform, const PageSettings& settings,
                                             const ServerLimits& limits);
struct TusBody;

class Server::Impl {
 public:
  Impl(posix::PosixPlatform& platform, PageSettings settings, std::string charset, const ServerLimits& limits);

  tcp::endpoint Listen(const tcp::endpoint& endpoint);
  tcp::endpoint ListenMetrics(const tcp::endpoint& endpoint);
  void Run();

  // ------------------------------------------------ used by connections
  class Connection;

  posix::PosixPlatform& platform_;
  const PageSettings settings_;
  const std::string charset_;
  const ServerLimits limits_;
  std::size_t max_connections_ = 0;
  // The resumable road (/tus/, tus_connection.cpp); none when it cannot start (503 then).
  std::shared_ptr<tus::Service> tus_ = MakeTusService(platform_, settings_, limits_);

  asio::io_context io_;
  asio::thread_pool pages_;
  SessionTable sessions_;
  ClientTable clients_;
  // The acceptor, the signals and the timers are used from their handlers
  // alone, all on this one strand, so a stop never races an accept or a sweep.
  asio::strand<asio::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer sweep_;
  asio::steady_timer accept_retry_;
  asio::steady_timer drain_;
  bool accept_failing_ = false;
  std::unique_ptr<MetricsListener> metrics_;  // --metrics-listen

  // Requests under way (from their header to their answer's end), and upload
  // pages working (from their start, once their body is there, to their end).
  std::atomic<std::size_t> active_requests_{0};
  std::atomic<std::size_t> working_pages_{0};
  std::mutex mutex_;  // guards stopping_, stopped_at_, connections_, waiting_
  bool stopping_ = false;
  Clock::time_point stopped_at_;
  std::uint64_t next_connection_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  // The connections waiting for a request header, longest waiting first:
  // near the connection cap they are closed first.
  std::list<std::uint64_t> waiting_;
  std::mutex log_mutex_;

  bool Stopping();
  // From the first signal on: /healthz answers 503 for the drain period
  // (--drain-seconds) while every other request is still served, then the
  // stop begins.
  std::atomic<bool> draining_{false};
  void BeginStop(int signal);
  // Once stopping, the time by which bodies still being read must be complete.
  std::optional<Clock::time_point> StopDeadline();
  void Log(const std::string& line) noexcept { Log(line.c_str(), nullptr); }
  // Allocates nothing, so it also serves when memory has run out.
  void Log(const char* line, const char* detail) noexcept;
  // A connection starts or stops waiting for a request header.
  void Waiting(Connection& connection, bool waiting);

 private:
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Sweep();
  void OnSignal(int signal);
  void WaitSignals();
};

// A request body as it arrives, whatever its framing: it goes to the upload
// page through a hand-off (serve_pipe.h). A body of a known length is read
// from the socket straight into the hand-off's buffers; a chunked one is
// decoded by the parser into them, piece by piece.
struct BodyState {
  std::optional<std::uint64_t> length;  // Content-Length, when given
  Clock::time_point started;
  std::uint64_t received = 0;  // bytes read from the socket for the body, framing included
  // The hand-off to the page, the body's bytes put into it, and whether all of them are.
  std::shared_ptr<BodyPipe> pipe;
  std::size_t direct_filled = 0;
  bool direct_done = false;
  // The page starts once a buffer is full or the body complete: until then
  // the body is gathered into one buffer, and a request whose body has not
  // come holds no page thread.
  bool page_started = false;
  std::span<unsigned char> gather;
  std::size_t gathered = 0;
  std::string_view last_piece;              // what the last read brought
  std::optional<Clock::time_point> paused;  // since when no buffer is free
  bool answered = false;                    // a refusal went out: the page's answer is dropped
  std::shared_ptr<Session> session;         // the lease taken for the page, until it starts
  PartCounter parts{0, 0};
  // Why the body's timer ended the last read, if it did.
  enum class Late { kNo, kStalled, kTooSlow, kStopping } late = Late::kNo;
};

// An answer while it is written: a whole one (`response`), or a header and
// then a body piece by piece (`stream`), chunked on a connection that stays
// open, else up to the close (or of a known length).
// Which bytes of a file of `size` bytes whose tag is `etag` a GET gets, from
// its If-None-Match, Range and If-Range: 304 and none when If-None-Match names
// the tag; the part a single range asks for (206 with its Content-Range, or 416
// and none when no byte of it is in the file; If-Range must name the tag);
// else 200 and the whole. Sets the answer's status and Content-Range.
ByteRange ChoosePart(http::response<http::empty_body>& answer, std::uint64_t size, std::string_view etag,
                     std::string_view if_none_match, std::string_view range, std::string_view if_range);

struct AnswerState {
  std::shared_ptr<Response> response;
  std::unique_ptr<PageStream> stream;
  std::string piece;
  bool chunked = true;
  bool keep = false;
  int status = 0;
  std::size_t out = 0;  // bytes written, header included
};

// What a connection knows of the request under way; reset as a whole, in
// one assignment, when the next request begins.
struct RequestState {
  // The client's address as the log shows it and the per-client caps on
  // requests and sessions count it: the peer's, or the forwarded one behind
  // a trusted proxy.
  std::string client;
  PageLanguage language = PageLanguage::Chinese;  // of the pages, by Accept-Language
  std::string method;
  std::string path = "-";
  std::string session_label = "-";
  std::uint64_t body_bytes = 0;  // the body the page got, as the log shows it
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool json = false;                     // the client asked for JSON (Accept: application/json)
  std::optional<std::string> new_token;  // a session cookie to send
  std::optional<std::chrono::seconds> retry_after;
  std::string cors_origin;                 // the Origin, when --cors-origin lists it: the answer allows it
  UploadChecks checks;                     // what the upload page checks besides its settings (a body digest)
  std::string token_label;                 // the label of the bearer token the request carried
  std::optional<std::string> progress_id;  // ?progressid= of an upload: its progress is published
  Clock::time_point started = Clock::now();
  // Counted among the requests under way (the server's count) and, under
  // `client_key`, among its client's (the forwarded address behind a trusted
  // proxy, else the peer's): Uncount gives both back.
  bool counted = false;
  bool client_counted = false;
  std::string client_key;
  BodyState body;
  AnswerState answer;
  // After a refusal: until when, and how much, of what the client still sends is read and dropped.
  Clock::time_point drain_deadline;
  std::uint64_t drained = 0;
};

// One client connection: its requests one after another (keep-alive), each
// read, then answered by a page or a refusal.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, std::uint64_t id, std::string client, std::string peer);
  ~Connection();

  void Start();
  // At shutdown: a connection between requests is closed now; a request
  // already under way is read (within the read timeout from now), served and
  // answered, then the connection closes.
  void StopIfIdle();

 private:
  friend class Impl;
  // Guarded by the server's mutex: its place in the server's waiting list.
  bool waiting_ = false;
  std::list<std::uint64_t>::iterator waiting_at_;

 private:
  // serve_connection.cpp: the request header, answers going out, closing.
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  std::size_t Count();
  void Uncount();
  void Send(Response response, bool drain);
  // The upload page's answer, written piece by piece as its stream gives them.
  void SendStream(StreamedPage page);
  // A header whose fields are set, then `body` piece by piece (chunked or not).
  void SendHead(const std::shared_ptr<http::response<http::empty_body>>& header, std::unique_ptr<PageStream> body,
                bool chunked);
  void WritePiece();
  void StreamFailed();
  void Drain();
  void DrainSome();
  void Shutdown();
  void Close();

  // serve_body.cpp: the body, from the socket into the memory the page reads.
  void StartBody();
  // When a body's next read must end, and why: the read timeout from now (a
  // stall), the moment the bytes received since `started` fall behind
  // --min-body-rate once --body-grace is over, or the stop's deadline.
  std::pair<Clock::time_point, BodyState::Late> BodyDeadline(Clock::time_point started, std::uint64_t received);
  void ArmBodyTimer();
  // After each read of the body: false when the read ended it (the answer
  // or the closing is done).
  bool OnBodyRead(beast::error_code ec, std::size_t bytes);
  void ReadBody();
  // The body, into the page's hand-off as the page takes it.
  void ReadPipedBody();
  // After a read of `n` body bytes into `data` (`wire` bytes from the socket).
  void OnPipedRead(beast::error_code ec, std::size_t wire, const unsigned char* data, std::size_t n);
  bool BodyComplete();
  // The body's last bytes are in the hand-off: the page may start, and the body's end is told.
  bool FinishBody();
  void StopPipe();

  // serve_routes.cpp: the page ChooseRoute picks (serve_route.h), served;
  // the form and short answers; the checks before an upload's body.
  void Route();
  void ServeForm();
  void ServeAsset();
  void ServeText(http::status status, std::string content_type, std::string body);
  // serve_access.cpp: a CORS preflight; the bearer token (false: refused).
  void AnswerPreflight();
  bool Authorized();
  // serve_hook_events.cpp: the pre-upload hook (true: it runs, and then
  // starts the body or refuses), and the post events.
  bool PreUploadHook();
  void PostRefused(int status, const char* code, const std::string& text);
  void PostResult(const StreamedPage& page);
  // serve_files.cpp: GET /files, GET and DELETE /files/NAME (--files-api).
  void ServeFiles(std::string_view path, std::string_view query);
  void ServeListing(const std::string& folder_path, std::string_view query);
  void ServeFile(const std::string& folder_path, std::string_view escaped, bool del);
  // The files API on the object store (files_store.cpp).
  void ServeStoreFiles(std::string_view path, std::string_view query, bool del, bool listing);
  // A file's bytes [from, from + length) after `header` (its fields set);
  // `file` is an open descriptor the answer then owns.
  void SendFile(const std::shared_ptr<http::response<http::empty_body>>& header, int file, std::uint64_t from,
                std::uint64_t length);
  void StartUpload();
  enum class SiteCheck { kOk, kNoHost, kForeignHost, kCrossSite };
  SiteCheck CheckSite();
  // CheckSite's refusal (403 with its code) answered as JSON or a page; true when refused.
  bool RefusedSite();
  std::optional<std::string_view> SessionCookie();
  std::optional<std::string_view> SessionCookie(const http::request_header<>& header);
  // serve_upload.cpp: the upload page over a body that may still be arriving; false when refused.
  bool StartPipedUpload();
  // The session's lease for the upload page (false when refused), given back
  // if the page never starts; the page posted to the session's queue.
  bool AcquireSession();
  void ReleaseSession();
  void PostUpload(std::shared_ptr<RequestObject> request, std::shared_ptr<BodyPipe> pipe);
  // serve_answers.cpp: the headers of every answer, and the refusals.
  Response MakeResponse(http::status status, PageOutput page);
  // The headers every answer carries: type, caching, the security headers, a new session's cookie.
  void SetHeaders(http::fields& fields, const std::string& content_type);
  // `code` is the refusal's machine code in JSON answers (too_large, ...).
  // `text_key` names the text in host/assets/texts.json ("refuse_" + key);
  // `values` fill its {name} placeholders.
  void Refuse(int status, const char* code, const char* text_key, const char* allow = nullptr,
              const TextValues& values = {});
  void RefuseTooLarge();

  // tus_connection.cpp: the resumable road, its bodies read into the upload's data file.
  void ServeTus();
  void StartTusBody();
  void ArmTusTimer();
  void ReadTusBody();
  void WriteTusBody();
  void EndTusIfDone();
  void EndTus(bool complete, beast::error_code ec);
  void AnswerTus(const TusBody& body, tus::TusAnswer answer, bool complete, bool failed, beast::error_code ec);
  void SendTus(tus::TusAnswer answer, bool drain_allowed = true);
  std::shared_ptr<TusBody> tus_;

  // serve_access_log.cpp
  void Finish(int status, std::size_t bytes_out, const char* note);

  Impl& server_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  const std::string client_;  // the client's address, as ClientTable keys it
  const std::string peer_;    // the same, as text
  beast::flat_buffer buffer_;
  asio::steady_timer body_timer_;
  std::uint64_t body_timer_turn_ = 0;
  // The body is never held by the parser: a chunked body is decoded into the
  // hand-off's buffers (buffer_body), a body of a known length read past it.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  RequestState request_;
  bool busy_ = false;  // an answer, a page or a hook is under way: the connection is not idle
  std::array<char, 65536> scratch_;
};

}  // namespace pallun::host::serve
