/*
 * Serves a request body from memory or from a file descriptor, and draws random session
 * identifiers. BinaryRead does the reading for both sources and moves the one position; ReadPiece
 * just limits the amount and calls it, so calls to the two can be mixed and each continues where
 * the last stopped.
 */
#include "host/page_context.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <random>

namespace pallun::host {

BodyRequest::BodyRequest(Bytes body) : memory_(std::move(body)), size_(static_cast<std::int64_t>(memory_.size())) {}

BodyRequest::BodyRequest(int fd, std::int64_t size, const Platform& platform)
    : fd_(fd), size_(size), platform_(&platform) {}

BodyRequest::~BodyRequest() {
  if (fd_ >= 0) ::close(fd_);
}

// The cast is exact up to INT32_MAX, a limit RunPage checks before it builds a request.
std::int32_t BodyRequest::TotalBytes() { return static_cast<std::int32_t>(size_); }

Bytes BodyRequest::BinaryRead(std::int32_t& count) {
  // Cuts the count to what is left and a negative one to 0: with size 10 and position 8, a count
  // of 5 becomes 2, and the next read gives 0. The caller sees the result in count.
  const std::int64_t wanted = std::max<std::int64_t>(0, std::min<std::int64_t>(count, size_ - position_));
  count = static_cast<std::int32_t>(wanted);
  if (fd_ < 0) {
    Bytes part = memory_.Sub(static_cast<std::size_t>(position_), static_cast<std::size_t>(wanted));
    position_ += wanted;
    return part;
  }
  // One buffer of exactly the size read: the body is held once.
  std::shared_ptr<unsigned char[]> buffer(new unsigned char[wanted > 0 ? wanted : 1]);
  std::int64_t done = 0;
  while (done < wanted) {
    ssize_t got = ::pread(fd_, buffer.get() + done, static_cast<std::size_t>(wanted - done), position_ + done);
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 here means the file has become shorter than the size given at construction.
    // The read fails instead of returning a short body, and the position stays where it was.
    if (got <= 0) throw platform_->Fail(hr::DeviceIO);
    done += got;
  }
  position_ += wanted;
  const unsigned char* data = buffer.get();
  return Bytes(std::shared_ptr<const void>(buffer, data), data, static_cast<std::size_t>(wanted));
}

Bytes BodyRequest::ReadPiece(std::int32_t most) {
  std::int32_t count = piece_size_ > 0 ? std::min(most, piece_size_) : most;
  return BinaryRead(count);
}

std::string RandomSessionId() {
  std::random_device device;
  std::uniform_int_distribution<int> digits(100000000, 999999999);
  return std::to_string(digits(device));
}

}  // namespace pallun::host
