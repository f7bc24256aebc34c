// The HTTP rules of `pallun serve` that do not need a socket: message framing,
// the Host and Origin checks, counting a body's parts as it arrives, and the
// JSON form of the server's own refusals.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pallun::host::serve {

// How a request's Transfer-Encoding (every field of that name, joined by
// commas as HTTP joins them) frames its body. Only a lone `chunked` is
// understood: any other final coding leaves the body's end unknown (400, and
// the connection closes, or the body would be read as the next request); a
// coding before `chunked` is one the server cannot undo (501).
enum class TransferFraming { kNone, kChunked, kBad, kUnsupported };
TransferFraming TransferEncodingFraming(std::string_view value);

// Whether `host` (a Host header, or an Origin's authority) names this
// server: the address the connection came in on, with its port (left out
// only for port 80), `localhost` when that address is a loopback address,
// or one of `allowed` (a name, which matches on any port, or name:port).
// Names compare without regard to letter case.
bool HostAllowed(std::string_view host, const boost::asio::ip::tcp::endpoint& local,
                 const std::vector<std::string>& allowed);

// Whether a request comes from another site, by what browsers send: a
// Sec-Fetch-Site other than same-origin or none or, where that is not sent,
// an Origin whose scheme, host or port differ from those of the request
// (`scheme`, see RequestScheme, and its Host), or "null". A port left out is
// the scheme's own. Empty means not sent.
bool CrossSite(std::string_view origin, std::string_view sec_fetch_site, std::string_view host,
               std::string_view scheme);

// The scheme a request came by: "http", which the server speaks, unless a
// trusted proxy (--trust-proxy) says in X-Forwarded-Proto (its last entry,
// the one that proxy set) that the client used "https" (or "http").
std::string RequestScheme(std::string_view forwarded_proto, bool trust_proxy);

// Counts the delimiter lines of a multipart body as it arrives, the way the
// component finds them: the delimiter is the body's first line (after any
// CR LF pairs it starts with). Fed the body
// received so far (contiguous, growing), it searches only what is new, plus
// a delimiter's length of what came before, once at least a delimiter's
// length has come (so the work stays linear, however small the reads).
class PartCounter {
 public:
  // `max_parts` 0 counts nothing; `body_bound` is the most bytes the body can
  // have: a delimiter too long to fit more than `max_parts` + 1 times in it
  // is not searched for at all.
  PartCounter(std::size_t max_parts, std::uint64_t body_bound) : max_parts_(max_parts), bound_(body_bound) {}
  // False once the body holds more than `max_parts` parts (more than
  // `max_parts` + 1 delimiters: each part begins at one, the last ends at one).
  bool Update(std::string_view body, bool complete);
  // The same, fed the body's next bytes only (a body read in pieces that
  // are not kept): a delimiter cut between two pieces is found from the
  // last delimiter's length of the one before.
  bool UpdatePiece(std::string_view piece, bool complete);
  std::size_t delimiters() const { return delimiters_; }

 private:
  std::size_t max_parts_;
  std::uint64_t bound_;
  bool off_ = false;
  std::size_t delimiters_ = 0;
  std::size_t fed_ = 0;  // Update: how much of the body has been counted
  // Fed in pieces: the first line while it comes, the delimiter, and the
  // bytes after the last match that a delimiter cut by a piece's end may start in.
  std::string head_;
  std::string key_;
  std::string tail_;
  bool Counted();
};

// A field of the access log: printable ASCII as it is, every other byte and
// "%" as %XX, at most `most` bytes of the field and then the mark "%..."
// (which no escaped field holds). The empty field is "-".
std::string LogField(std::string_view bytes, std::size_t most);

// The JSON of a refusal: {"error": {"status": N, "code": "...", "message": "..."}}.
std::string ErrorJson(int status, std::string_view code, std::string_view message_utf8);

}  // namespace pallun::host::serve
