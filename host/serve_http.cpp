#include "host/serve_http.h"

#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pallun::host::serve {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An authority split into its host (brackets of an IPv6 literal removed) and
// port; the port is empty when none is given.
struct Authority {
  std::string host;
  std::string port;
};

bool SplitAuthority(std::string_view text, Authority& out) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  out.host = Lower(host);
  out.port = std::string(port);
  return true;
}

}  // namespace

TransferFraming TransferEncodingFraming(std::string_view value) {
  std::vector<std::string> codings;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = Trim(value.substr(0, comma));
    if (!item.empty()) codings.push_back(Lower(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (codings.empty()) return TransferFraming::kNone;
  if (codings.back() != "chunked") return TransferFraming::kBad;
  // chunked applied twice is no framing at all.
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return TransferFraming::kBad;
  return codings.size() == 1 ? TransferFraming::kChunked : TransferFraming::kUnsupported;
}

bool HostAllowed(std::string_view host, const boost::asio::ip::tcp::endpoint& local,
                 const std::vector<std::string>& allowed) {
  Authority given;
  if (!SplitAuthority(Trim(host), given)) return false;
  const std::string whole = given.port.empty() ? given.host : given.host + ":" + given.port;
  for (const std::string& name : allowed) {
    const std::string lower = Lower(name);
    if (lower == given.host || lower == whole) return true;
  }
  const std::string port = std::to_string(local.port());
  if (given.port.empty() ? local.port() != 80 : given.port != port) return false;
  auto address = local.address();
  // An IPv4 client of a dual-stack listener comes in on ::ffff:a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (given.host == address.to_string()) return true;
  return address.is_loopback() && given.host == "localhost";
}

std::string RequestScheme(std::string_view forwarded_proto, bool trust_proxy) {
  if (!trust_proxy) return "http";
  const std::size_t comma = forwarded_proto.rfind(',');
  if (comma != std::string_view::npos) forwarded_proto.remove_prefix(comma + 1);
  const std::string given = Lower(Trim(forwarded_proto));
  return given == "https" ? "https" : "http";
}

bool CrossSite(std::string_view origin, std::string_view sec_fetch_site, std::string_view host,
               std::string_view scheme) {
  // Sec-Fetch-Site is set by the browser alone and says it outright; where
  // it is sent it decides (a form posted under a no-referrer policy carries
  // the Origin "null" even to its own site).
  if (!sec_fetch_site.empty()) {
    const std::string site = Lower(Trim(sec_fetch_site));
    return site != "same-origin" && site != "none";
  }
  origin = Trim(origin);
  if (origin.empty()) return false;
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return true;  // "null", or no origin a browser sends
  // A page of another scheme (https beside plain http, ftp, or one made up)
  // is another origin, even for the same host and port.
  const std::string from_scheme = Lower(origin.substr(0, scheme_end));
  if (from_scheme != scheme) return true;
  Authority from;
  Authority to;
  if (!SplitAuthority(origin.substr(scheme_end + 3), from) || !SplitAuthority(Trim(host), to)) return true;
  // A port left out is the scheme's own; the Host of a request through a
  // TLS proxy names none either.
  const std::string default_port = scheme == "https" ? "443" : "80";
  if (from.port.empty()) from.port = default_port;
  if (to.port.empty()) to.port = default_port;
  return from.host != to.host || from.port != to.port;
}

// One more delimiter counted; false once there are too many.
bool PartCounter::Counted() { return ++delimiters_ <= static_cast<std::uint64_t>(max_parts_) + 1; }

bool PartCounter::UpdatePiece(std::string_view piece, bool complete) {
  if (max_parts_ == 0 || off_) return true;
  const std::uint64_t most = static_cast<std::uint64_t>(max_parts_) + 1;
  if (key_.empty()) {
    head_.append(piece);
    // CR LF pairs before the first line are passed over, as the component does.
    std::size_t skip = 0;
    while (head_.compare(skip, 2, "\r\n") == 0) skip += 2;
    head_.erase(0, skip);
    const std::size_t end = head_.find("\r\n");
    if (end == std::string::npos) {
      if (complete || head_.size() > bound_ / most) off_ = true;
      return true;
    }
    if (end == 0 || end > bound_ / most) {
      off_ = true;
      return true;
    }
    key_ = head_.substr(0, end);
    delimiters_ = 1;
    // The rest is searched from the first line's CR LF on, as Update does.
    const std::string rest = head_.substr(end);
    head_.clear();
    head_.shrink_to_fit();
    return UpdatePiece(rest, complete);
  }
  const std::size_t d = key_.size();
  // A delimiter that starts in the tail and ends in this piece.
  std::size_t from = 0;
  if (!tail_.empty()) {
    const std::string joint = tail_ + std::string(piece.substr(0, std::min(piece.size(), d - 1)));
    std::size_t at = 0;
    for (std::size_t found; (found = joint.find(key_, at)) != std::string::npos && found < tail_.size();) {
      if (!Counted()) return false;
      at = found + d;
    }
    if (piece.size() < d - 1) {
      // The piece is shorter than a delimiter: the joint is all there is.
      tail_ = joint.substr(std::max(at, joint.size() - std::min(joint.size(), d - 1)));
      return true;
    }
    from = at > tail_.size() ? at - tail_.size() : 0;
  }
  while (from + d <= piece.size()) {
    const void* found = ::memmem(piece.data() + from, piece.size() - from, key_.data(), d);
    if (!found) break;
    if (!Counted()) return false;
    from = static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) + d;
  }
  tail_.assign(piece.substr(std::max(from, piece.size() - std::min(piece.size(), d - 1))));
  return true;
}

bool PartCounter::Update(std::string_view body, bool complete) {
  // Only the bytes that came since the last call are new; they are counted as
  // the next piece.
  const std::string_view piece = body.substr(std::min(fed_, body.size()));
  fed_ = body.size();
  return UpdatePiece(piece, complete);
}

std::string LogField(std::string_view bytes, std::size_t most) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (out.size() >= most) {
      out += "%...";
      break;
    }
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out.empty() ? "-" : out;
}

std::string ErrorJson(int status, std::string_view code, std::string_view message_utf8) {
  nlohmann::ordered_json error = {{"status", status}, {"code", code}, {"message", message_utf8}};
  return nlohmann::ordered_json{{"error", std::move(error)}}.dump() + "\n";
}

}  // namespace pallun::host::serve
