// The upload page on the page threads: the session's lease, the page posted
// to its session's queue over the body's hand-off, and its answer made in
// full (in memory or in a spool) before the connection writes it.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <span>

#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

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

}  // namespace pallun::host::serve
