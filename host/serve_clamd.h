// The virus scan of `pallun serve` (--clamd): each file the component writes
// is streamed, as it is written, to a clamd daemon's INSTREAM command over a
// socket of its own (unix:PATH or tcp:HOST:PORT), and its verdict read when
// the file is closed. Every socket call is bounded by the timeout, so a
// daemon that hangs holds the one page that waits on it, and no longer.
#pragma once

#include <chrono>
#include <span>
#include <string>

namespace pallun::host::serve {

struct ClamdSettings {
  std::string address;  // unix:PATH or tcp:HOST:PORT
  std::chrono::seconds timeout{30};
  bool optional = false;  // unreachable: the files are saved unscanned (and the log says so)
};

// Throws std::invalid_argument for an address of neither form.
void CheckClamdAddress(const std::string& address);

struct ScanResult {
  enum class Kind { kClean, kInfected, kFailed } kind = Kind::kFailed;
  std::string detail;  // the signature's name, or why the scan failed
};

// One file's scan: the connection opens at once, the bytes follow in
// INSTREAM chunks, Finish ends the stream and reads the verdict. A failure
// at any step (the daemon unreachable, a limit of its own, a timeout) makes
// the result kFailed; the writes of the file go on regardless.
class ClamdScan {
 public:
  explicit ClamdScan(const ClamdSettings& settings);
  ~ClamdScan();
  ClamdScan(const ClamdScan&) = delete;
  ClamdScan& operator=(const ClamdScan&) = delete;
  void Feed(std::span<const unsigned char> data);
  ScanResult Finish();

 private:
  bool Send(const void* data, std::size_t size);
  int fd_ = -1;
  std::string failure_;
};

}  // namespace pallun::host::serve
