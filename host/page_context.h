// The page context the Linux host hands to OnStartPage: a Request that serves
// a request body the way the web server does (each read continues where the
// last one stopped), a Session with a fixed identifier, and a Server.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace pallun::host {

// Serves a body held in memory or read from a file on demand.
class BodyRequest final : public RequestObject {
 public:
  // A body already in memory (possibly empty).
  explicit BodyRequest(Bytes body);
  // A body read from `fd` (owned) of `size` bytes, read when the page asks.
  BodyRequest(int fd, std::int64_t size, const Platform& platform);
  ~BodyRequest() override;

  std::int32_t TotalBytes() override;
  Bytes BinaryRead(std::int32_t& count) override;
  // At most `piece_size` bytes a piece when that is set (above 0), so that
  // GetInfo takes the streaming road; else the body whole.
  Bytes ReadPiece(std::int32_t most) override;
  void SetPieceSize(std::int32_t piece_size) { piece_size_ = piece_size; }

 private:
  std::int32_t piece_size_ = 0;
  Bytes memory_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  const Platform* platform_ = nullptr;
};

class FixedSession final : public SessionObject {
 public:
  explicit FixedSession(Text id) : id_(std::move(id)) {}
  Text SessionID() override { return id_; }

 private:
  Text id_;
};

class PageContext final : public ScriptingContext {
 public:
  PageContext(std::shared_ptr<RequestObject> request, std::shared_ptr<SessionObject> session)
      : request_(std::move(request)), session_(std::move(session)), server_(std::make_shared<ServerObject>()) {}
  std::shared_ptr<RequestObject> Request() override { return request_; }
  std::shared_ptr<SessionObject> Session() override { return session_; }
  std::shared_ptr<ServerObject> Server() override { return server_; }

 private:
  std::shared_ptr<RequestObject> request_;
  std::shared_ptr<SessionObject> session_;
  std::shared_ptr<ServerObject> server_;
};

// A fresh random session identifier of nine digits.
std::string RandomSessionId();

}  // namespace pallun::host
