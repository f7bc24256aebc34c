/*
 * Streams a file's bytes to a clamd daemon over a Unix or TCP socket and turns its one-line reply
 * into a ScanResult. A scan runs in order: the constructor connects and sends the command, Feed
 * sends length-prefixed chunks as the bytes arrive, and Finish ends the stream and reads the
 * verdict. The steps share fd_ and failure_. A connection or send failure is not thrown but kept
 * in failure_, which stops further feeding and can become the result's detail.
 */
#include "host/serve_clamd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pallun::host::serve {

namespace {

// The most bytes sent in one INSTREAM chunk.
constexpr std::size_t kChunk = 1 << 20;

// The limit holds for each blocking call, not for the scan as a whole, and a zero timeout means no
// limit.
void SetTimeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket to the daemon, or -1 with `why` set. The connect is
// bounded by the send timeout (SO_SNDTIMEO applies to connect on Linux).
int Connect(const ClamdSettings& settings, std::string& why) {
  // The address must have passed CheckClamdAddress: whatever is not "unix:" is cut as
  // "tcp:HOST:PORT" with no further test.
  const std::string& address = settings.address;
  if (address.starts_with("unix:")) {
    const std::string path = address.substr(5);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the copy below includes the terminating
    // NUL.
    if (path.size() >= sizeof sun.sun_path) {
      why = "the socket path is too long";
      return -1;
    }
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      return -1;
    }
    SetTimeouts(fd, settings.timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
      why = std::string("cannot connect to ") + path + ": " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const std::string rest = address.substr(4);
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:3310" gives
  // "[::1]" and "3310". getaddrinfo wants the host without its brackets.
  const std::size_t colon = rest.rfind(':');
  std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = rest.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    why = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Each address tried gets the full timeout, so a name with several unreachable addresses can
    // take a multiple of it.
    SetTimeouts(fd, settings.timeout);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    why = std::string("cannot connect to ") + rest + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

void CheckClamdAddress(const std::string& address) {
  // A bare "unix:" has size 5 and falls through to the throw.
  if (address.starts_with("unix:") && address.size() > 5) return;
  if (address.starts_with("tcp:")) {
    const std::string rest = address.substr(4);
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < rest.size() &&
        rest.find_first_not_of("0123456789", colon + 1) == std::string::npos)
      return;
  }
  throw std::invalid_argument("--clamd takes unix:PATH or tcp:HOST:PORT, not '" + address + "'");
}

ClamdScan::ClamdScan(const ClamdSettings& settings) {
  fd_ = Connect(settings, failure_);
  static const char kCommand[] = "zINSTREAM";
  if (fd_ >= 0) Send(kCommand, sizeof kCommand);  // with its NUL
}

ClamdScan::~ClamdScan() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClamdScan::Send(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a connection closed by the daemon an EPIPE error here instead of a
    // SIGPIPE that would end the process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN on this blocking socket means that SO_SNDTIMEO ran out.
      failure_ = errno == EAGAIN || errno == EWOULDBLOCK
                     ? "the scanner did not take the data in time"
                     : std::string("sending to the scanner failed: ") + std::strerror(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void ClamdScan::Feed(std::span<const unsigned char> data) {
  // Empty data sends nothing, which matters because a zero length would end the stream. 2.5 MiB
  // goes out as chunks of 1, 1 and 0.5 MiB.
  while (fd_ >= 0 && failure_.empty() && !data.empty()) {
    const std::size_t take = std::min(data.size(), kChunk);
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(take));
    if (!Send(&length, sizeof length) || !Send(data.data(), take)) return;
    data = data.subspan(take);
  }
}

ScanResult ClamdScan::Finish() {
  ScanResult result;
  if (fd_ >= 0 && failure_.empty()) {
    // A zero-length chunk ends the stream; zero needs no htonl.
    const std::uint32_t end = 0;
    Send(&end, sizeof end);
  }
  // The daemon's answer, also after a send it cut short (a size limit of its own).
  std::string reply;
  if (fd_ >= 0) {
    char buffer[512];
    // Reading stops at the reply's NUL, at end of stream, on an error or timeout, or once 4096
    // bytes are held.
    while (reply.size() < 4096) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.find('\0') != std::string::npos) break;
    }
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
  reply = reply.substr(0, reply.find('\0'));
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == ' ')) reply.pop_back();
  // "stream: OK", "stream: NAME FOUND", or "... ERROR".
  if (reply == "stream: OK") {
    result.kind = ScanResult::Kind::kClean;
  } else if (reply.starts_with("stream: ") && reply.ends_with(" FOUND")) {
    result.kind = ScanResult::Kind::kInfected;
    // Drops the 8 characters of "stream: " and the 6 of " FOUND": "stream: Eicar FOUND" has 19,
    // leaving the 5 of "Eicar".
    result.detail = reply.substr(8, reply.size() - 8 - 6);
  } else {
    // The daemon's own words come before the local send error, as they may say why it stopped
    // taking data.
    result.detail = !reply.empty() ? reply : !failure_.empty() ? failure_ : "the scanner gave no answer";
  }
  return result;
}

}  // namespace pallun::host::serve
