#include "host/serve_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace pallun::host::serve {

namespace {

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

std::vector<TokenSet::Entry> TokenSet::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("--auth-token-file: cannot read " + path);
  std::vector<Entry> entries;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    const std::size_t space = std::min(text.find(' '), text.find('\t'));
    const std::string_view token = text.substr(0, space);
    std::string label(space == std::string_view::npos ? std::string_view() : Trim(text.substr(space)));
    // A token short enough to guess is refused rather than taken.
    if (token.size() < 16)
      throw std::runtime_error("--auth-token-file: the token on line " + std::to_string(number) + " of " + path +
                               " is shorter than 16 characters");
    if (label.empty()) label = "line " + std::to_string(number);
    entries.push_back({Sha256(token), std::move(label)});
  }
  if (in.bad()) throw std::runtime_error("--auth-token-file: cannot read " + path);
  if (entries.empty()) throw std::runtime_error("--auth-token-file: " + path + " holds no token");
  return entries;
}

void TokenSet::Load(const std::string& path) {
  auto entries = Read(path);
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  entries_ = std::move(entries);
}

std::optional<std::string> TokenSet::Reload() {
  if (path_.empty()) return std::nullopt;
  try {
    auto entries = Read(path_);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_ = std::move(entries);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::size_t TokenSet::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::optional<std::string> TokenSet::Check(std::string_view authorization) const {
  authorization = Trim(authorization);
  if (authorization.size() < 7 || Lower(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
  const std::string_view token = Trim(authorization.substr(7));
  if (token.empty()) return std::nullopt;
  // Digests of one length are compared, each in constant time, and every
  // entry is compared whether or not an earlier one matched.
  const auto given = Sha256(token);
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    if (CRYPTO_memcmp(entry.digest.data(), given.data(), given.size()) == 0) found = &entry;
  }
  if (!found) return std::nullopt;
  return found->label;
}

std::optional<std::string> CanonicalOrigin(std::string_view origin) {
  origin = Trim(origin);
  const std::size_t end = origin.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(origin.substr(0, end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string authority = Lower(origin.substr(end + 3));
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) authority.erase(colon);
  }
  return scheme + "://" + authority;
}

void CorsPolicy::Add(const std::string& origin) {
  auto canonical = CanonicalOrigin(origin);
  if (!canonical)
    throw std::invalid_argument("--cors-origin takes an origin such as https://app.example.org, not '" + origin + "'");
  origins_.push_back(std::move(*canonical));
}

bool CorsPolicy::Allows(std::string_view origin) const {
  if (origins_.empty()) return false;
  const auto canonical = CanonicalOrigin(origin);
  return canonical && std::find(origins_.begin(), origins_.end(), *canonical) != origins_.end();
}

}  // namespace pallun::host::serve
