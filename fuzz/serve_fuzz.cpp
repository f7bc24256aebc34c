// The web host over raw HTTP: the fuzz input is written to a connection of a
// `pallun serve` server running in this process on a loopback port, the
// sending side is shut, and what the server sends is read until it closes.
// Its real parser, limits, checks and upload page run on every input. A
// crash, a sanitizer report, an answer that is not HTTP, a connection the
// server does not close within a few seconds of the input's end, or
// anything written outside the temporary and destination folders is a fault.
// Settings that depend on time or on the history of an address (the minimum
// body rate, the per-address caps) are off, so an input gives the same road
// every time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "fuzz/scratch_drive.h"
#include "host/serve_server.h"
#include "platform/posix/posix_platform.h"

namespace fs = std::filesystem;
using namespace pallun;

namespace {

unsigned short g_port = 0;

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::ScratchDrive::Make("pallun-fuzz-serve");

  posix::Settings settings;
  settings.drives['C'] = fuzzing::ScratchDrive::Drive();
  // The platform and the server live as long as the process: the server's
  // threads are still running when libFuzzer exits.
  auto* platform = new posix::PosixPlatform(settings);
  host::serve::PageSettings page;
  page.allow_exts = u"jpg,txt,gif";
  page.max_size = 4096;
  page.temp_path = u"C:\\temp";
  page.up_to = u"C:\\up";
  page.max_request = 1 << 20;
  host::serve::ServerLimits limits;
  limits.max_request = 1 << 20;
  limits.read_timeout = std::chrono::seconds(3);
  limits.min_body_rate = 0;
  limits.max_parts = 50;
  limits.clients = {0, 0, 0};
  limits.allowed_hosts = {"x"};
  limits.access_log = false;
  auto* server = new host::serve::Server(*platform, page, "GBK", limits);
  g_port = server->Listen({boost::asio::ip::make_address("127.0.0.1"), 0}).port();
  std::thread([server] { server->Run(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timeout alarm may interrupt the connect; a connect cut short
  // goes on in the background, so it is begun again on a new socket.
  int sock = -1;
  for (;;) {
    sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) Fault("socket: ", std::strerror(errno));
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    ::close(sock);
    if (error != EINTR) Fault("connect: ", std::strerror(error));
  }
  timeval wait{8, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The server may answer and close before it has read everything.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(sock, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(sock, SHUT_WR);
  std::string reply;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      Fault("the server did not close the connection: ", std::strerror(errno));
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);
  if (!reply.empty() && reply.compare(0, 7, "HTTP/1.") != 0) Fault("not an HTTP answer: ", reply.substr(0, 64));
  fuzzing::ScratchDrive::CheckContained();
  fuzzing::ScratchDrive::EmptyFolders();
  return 0;
}
