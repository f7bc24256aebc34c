/*
 * Turns the text of resumable-upload header fields into checked values and builds the answers that
 * depend only on the request head or the settings. A parser returns nothing for bad input, so its
 * result must be tested before use. Metadata and checksums share the base64 decoder, and the URLs
 * of a concatenation list go through UploadIdOf and ValidId. CheckVersion and CheckUploadBody read
 * the other way round: nothing means the request may go on, and a value is the refusal to send.
 * Hasher keeps an OpenSSL digest context from construction to Final.
 */
#include "host/tus_protocol.h"

#include <openssl/evp.h>

#include <array>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pallun::host::tus {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence
    // unsigned char.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Only spaces and tabs go, the optional white space HTTP allows around a field value. The result
// points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign ends here like any foreign character, so an '=' in the middle of a text makes
  // the decoder refuse it.
  return -1;
}

}  // namespace

void TusAnswer::Set(std::string name, std::string value) {
  // A second Set under the same name, in any case, replaces the value; the field keeps its place
  // and the spelling it was first given.
  for (auto& field : fields) {
    if (IEquals(field.first, name)) {
      field.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into fields, so a later Set that appends may leave it dangling.
const std::string* TusAnswer::Find(std::string_view name) const {
  for (const auto& field : fields) {
    if (IEquals(field.first, name)) return &field.second;
  }
  return nullptr;
}

TusAnswer Refusal(int status, std::string_view code, std::string_view message) {
  TusAnswer answer;
  answer.status = status;
  answer.content_type = "application/json; charset=utf-8";
  nlohmann::json error{{"status", status}, {"code", code}, {"message", message}};
  answer.body = nlohmann::json{{"error", error}}.dump() + "\n";
  return answer;
}

std::optional<std::string> UploadIdOf(std::string_view path, bool& collection) {
  collection = false;
  const std::string_view root = kRoot;
  // The second comparison takes "/tus" as well as "/tus/". The id is empty here, and collection is
  // what tells the caller why.
  if (path == root || path == root.substr(0, root.size() - 1)) {
    collection = true;
    return std::string();
  }
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view id = path.substr(root.size());
  // This also turns away deeper paths, since a slash is not a hex digit.
  if (!ValidId(id)) return std::nullopt;
  return std::string(id);
}

bool ValidId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // below cannot wrap. The last comparison then lowers the limit to 9223372036854775807. Leading
  // zeros count toward the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. For the single byte "M" (0x4D) v is 0x4D0000, whose top two sextets
  // are 19 and 16, which gives "TQ=="; a second byte fills a third sextet and leaves one '='.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard base64 with its padding; clients that leave the padding off are
// taken too, but no other character, and no bits left over.
std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of the buffer, because no more than the lowest twelve are ever
    // read.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // "TQ" gives twelve bits: eight make "M" and the four left are zero. "TR" would leave 0001 and
  // is refused, so the same bytes cannot be spelled in two ways, padding aside.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view text) {
  std::map<std::string, std::string> out;
  if (Trim(text).empty()) return out;
  // The loop also runs when start equals the size, so "a," is read as "a" and then as an empty
  // pair, which is refused. After the last pair start is size + 1, which ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = Trim(text.substr(start, end - start));
    start = end + 1;
    const std::size_t space = pair.find(' ');
    const std::string_view key = pair.substr(0, space);
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    }
    std::string value;
    if (space != std::string_view::npos) {
      auto decoded = DecodeBase64(Trim(pair.substr(space + 1)));
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    }
    if (!out.emplace(std::string(key), std::move(value)).second) return std::nullopt;
  }
  return out;
}

std::optional<Checksum> ParseChecksum(std::string_view text, ChecksumError& error) {
  // Set before anything is read, so the early returns report kBad by themselves. Only an unknown
  // name changes it, and kNone comes last, when the whole value has passed.
  error = ChecksumError::kBad;
  text = Trim(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, space);
  Checksum checksum{};
  std::size_t size = 0;
  if (IEquals(name, "sha1")) {
    checksum.algorithm = Algorithm::kSha1;
    size = 20;
  } else if (IEquals(name, "md5")) {
    checksum.algorithm = Algorithm::kMd5;
    size = 16;
  } else if (IEquals(name, "sha256")) {
    checksum.algorithm = Algorithm::kSha256;
    size = 32;
  } else {
    error = ChecksumError::kUnknown;
    return std::nullopt;
  }
  auto digest = DecodeBase64(Trim(text.substr(space + 1)));
  // The decoded length must fit the algorithm: a sha1 digest is 20 bytes, sent as 28 characters
  // with padding.
  if (!digest || digest->size() != size) return std::nullopt;
  checksum.digest = std::move(*digest);
  error = ChecksumError::kNone;
  return checksum;
}

Hasher::Hasher(Algorithm algorithm) : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  const EVP_MD* md = algorithm == Algorithm::kSha1  ? EVP_sha1()
                     : algorithm == Algorithm::kMd5 ? EVP_md5()
                                                    : EVP_sha256();
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), md, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed by hand.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("digest not available");
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Hasher::Update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

// OpenSSL takes no more data after this without a new init, so call it once, after the last
// Update. The result compares directly with Checksum::digest.
std::string Hasher::Final() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::optional<Concat> ParseConcat(std::string_view text) {
  text = Trim(text);
  Concat concat;
  if (text == "partial") {
    concat.partial = true;
    return concat;
  }
  if (!text.starts_with("final;")) return std::nullopt;
  text.remove_prefix(6);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view url = text.substr(start, end - start);
    start = end + 1;
    // Repeated spaces between URLs give empty pieces, which are skipped.
    if (url.empty()) continue;
    // An absolute URL is taken by its path: what follows the authority.
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      const std::size_t slash = url.find('/', scheme + 3);
      if (slash == std::string_view::npos) return std::nullopt;
      url.remove_prefix(slash);
    }
    bool collection = false;
    auto id = UploadIdOf(url, collection);
    // The collection itself cannot be a part, and one bad URL refuses the whole list.
    if (!id || collection) return std::nullopt;
    concat.parts.push_back(std::move(*id));
  }
  if (concat.parts.empty()) return std::nullopt;
  return concat;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed tables, because strftime would write the names in the process's locale. Time 0 has
  // tm_wday 4 and tm_mon 0 and gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays.at(tm.tm_wday % 7), tm.tm_mday,
                kMonths.at(tm.tm_mon % 12), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

TusAnswer OptionsAnswer(const Config& config) {
  TusAnswer answer;
  answer.status = 204;
  answer.Set("Tus-Version", kVersion);
  std::string extensions = kExtensions;
  // Cuts from ",concatenation" to the end, so that entry must stay last in kExtensions: one behind
  // it would go too, and without it rfind gives npos and erase throws.
  if (!config.concatenation) extensions.erase(extensions.rfind(",concatenation"));
  answer.Set("Tus-Extension", extensions);
  answer.Set("Tus-Max-Size", std::to_string(config.max_size));
  answer.Set("Tus-Checksum-Algorithm", kChecksumAlgorithms);
  return answer;
}

std::optional<TusAnswer> CheckVersion(const TusHead& head) {
  // OPTIONS asks which versions there are; GET of an upload is the outcome
  // as JSON, for any client (a browser following the URL).
  if (head.method == "OPTIONS" || head.method == "GET") return std::nullopt;
  if (head.tus_resumable && Trim(*head.tus_resumable) == kVersion) return std::nullopt;
  TusAnswer answer = Refusal(412, "tus_version", "this server speaks version 1.0.0 (Tus-Resumable: 1.0.0)");
  answer.Set("Tus-Version", kVersion);
  return answer;
}

std::optional<TusAnswer> CheckUploadBody(const TusHead& head) {
  std::string_view type = head.content_type ? std::string_view(*head.content_type) : std::string_view();
  // Parameters after a semicolon are dropped; without one, find gives npos and substr keeps the
  // whole value. A missing field counts as an empty type and gets the 415, ahead of the length
  // check.
  type = Trim(type.substr(0, type.find(';')));
  if (!IEquals(type, "application/offset+octet-stream"))
    return Refusal(415, "unsupported_media_type", "an upload's data is sent as application/offset+octet-stream");
  if (head.chunked || !head.content_length)
    return Refusal(411, "length_required", "an upload's data is sent with a Content-Length");
  return std::nullopt;
}

}  // namespace pallun::host::tus
