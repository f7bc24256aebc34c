// The files API of `pallun serve` (--files-api): GET /files lists the upload
// folder (JSON, newest first, in pages), GET /files/NAME downloads a file
// (Range, ETag, always as an attachment), DELETE /files/NAME removes one.
// Behind the same Host, cross-site and token checks as uploads. A name is
// one file name of the upload folder as the platform spells and matches
// names (Windows' rules, letter case not minded); the folder is opened
// once and the name looked up in it: no "..", no second component, no
// symbolic link is ever followed, and only regular files are served.
#include "host/serve_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "host/page_names.h"
#include "host/serve_impl.h"
#include "host/store_s3.h"
#include "platform/posix/beneath.h"

namespace pallun::host::serve {

namespace {

// Answers requests under /files by running method, body, site and token checks first, then
// splitting into listing, download and delete, or handing over to the object store when one is
// set. A listing goes from query to range to a sorted vector to one JSON string. A download goes
// from the escaped name to the folder entry's own spelling, to an open descriptor, to a chosen
// byte part, and ends in a stream that takes over the descriptor. The parsing and formatting
// functions work from their arguments alone and need no connection. Names are decoded before they
// are checked, since an escape can hide a slash or a dot.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Upper bound of one read, so a download holds at most 64 KiB per piece however large the file is.
constexpr std::size_t kFilePiece = 64 * 1024;
// A larger ?limit is refused with bad_limit, not cut down to this value.
constexpr std::size_t kLargestPage = 1000;

// Gives 0 to 15, or -1 for any other character, which PercentDecode tests for before it combines
// two digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works on bytes: the result may hold a slash, a NUL or ill-formed UTF-8, so callers check it
// after decoding. A plus sign stays a plus sign.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" passes (2 < 3), while "%4" ends here (2
    // >= 2) before anything is read past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = Hex(text[i + 1]), low = Hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A query parameter's value, or nothing.
std::optional<std::string> Query(std::string_view query, std::string_view name) {
  // Cuts one item off the front per turn; the last item has no ampersand and leaves the query
  // empty, which ends the loop.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = item.find('=');
    // Names are compared as spelled, without decoding, and the first match wins. A parameter
    // without an equals sign has an empty value, and a value with a malformed escape gives
    // nothing, the same as an absent parameter.
    if (item.substr(0, equals) == name)
      return PercentDecode(equals == std::string_view::npos ? "" : item.substr(equals + 1));
  }
  return std::nullopt;
}

// Eighteen digits stay below 2^63, so stoull cannot throw for overflow and callers can add a small
// count to the result without wrapping. Signs, spaces and the empty string give nothing.
std::optional<std::uint64_t> Number(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

namespace {

// What a saved file's SHA-256 attribute holds (serve_page.cpp writes it), or empty.
std::string StoredSha256(int fd) {
  char value[65] = {};
  // A longer value makes the call fail for lack of room and a shorter one gives a smaller count;
  // both end as an empty string, like a missing attribute.
  const ssize_t n = ::fgetxattr(fd, kSha256Attribute, value, 64);
  if (n != 64) return {};
  return std::string(value, 64);
}

// Always UTC, with the fraction of a second dropped, so the text is too coarse to sort by;
// ListFolder sorts on the timespec first.
std::string Rfc3339(const struct timespec& time) {
  std::tm parts{};
  const std::time_t seconds = time.tv_sec;
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// filename= for old clients (ASCII, quotes and backslashes replaced) and
// filename* (RFC 8187 UTF-8) for everyone else.
std::string ContentDisposition(const std::string& name) {
  std::string ascii, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Works per byte, so a two-byte letter such as é becomes two underscores here and %C3%A9 in
    // the encoded form. Control characters, CR and LF among them, are replaced as well, which
    // keeps the header on one line. The percent sign goes too, because some clients decode escapes
    // even in the plain form.
    ascii += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%') ? ch : '_';
    // The characters RFC 8187 lets stand unescaped; a space is not among them and becomes %20.
    const bool attr_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (attr_char) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// A single byte range of a file of `size` bytes: nothing for no range (or
// one this server does not serve in parts: several ranges get the whole
// file), `unsatisfiable` for one that selects no byte.
std::optional<ByteRange> ParseRange(std::string_view value, std::uint64_t size, bool& unsatisfiable) {
  // Reset first, so the caller can tell "ignore the range" from "selects no byte" by this flag
  // when nothing is returned.
  unsatisfiable = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Number refuses an empty string, so an open side of the range and a malformed one both arrive
  // as nothing; the position of the dash and the length of the value tell them apart below.
  const auto first = Number(std::string(value.substr(0, dash)));
  const auto last = Number(std::string(value.substr(dash + 1)));
  if (!first) {
    // bytes=-N: the last N bytes.
    if (!last || dash != 0) return std::nullopt;
    if (*last == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // Asking for more than the file has gives all of it: the last 500 bytes of a 200-byte file are
    // from 0, length 200.
    const std::uint64_t n = std::min(*last, size);
    return ByteRange{size - n, n};
  }
  // Text after the dash that is no number makes the whole header ignored, whereas "bytes=5-" with
  // nothing after the dash runs to the end.
  if (dash + 1 < value.size() && !last) return std::nullopt;
  if (last && *last < *first) return std::nullopt;
  // This also catches an empty file, so size - 1 below cannot wrap around.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // The last position is inclusive and cut to the file: for 1000 bytes, "bytes=900-2000" gives end
  // 999 and length 100.
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return ByteRange{*first, end - *first + 1};
}

namespace {

// A file's bytes from an offset, in pieces.
class FileStream final : public PageStream {
 public:
  // Takes over the descriptor; the caller must not close it afterwards.
  FileStream(int fd, std::uint64_t from, std::uint64_t length) : fd_(fd), at_(from), left_(length) {}
  bool Next(std::string& piece) override {
    if (left_ == 0) return false;
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFilePiece)));
    // Reads at an explicit offset and may return less than asked; the piece is then shrunk and the
    // next call goes on from there. With full reads, 150000 bytes come as 65536, 65536 and 18928.
    const ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(at_));
    // A file cut short while it is sent cannot be made whole: the answer fails.
    if (n <= 0) throw std::runtime_error("the file could not be read");
    piece.resize(static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return true;
  }

 private:
  posix::Fd fd_;
  // Their sum stays at the end of the chosen part: each read moves the same count from left_ to
  // at_.
  std::uint64_t at_, left_;
};

}  // namespace

using Connection = Server::Impl::Connection;

void Connection::ServeFiles(std::string_view path, std::string_view query) {
  const auto& header = parser_->get();
  const bool get = header.method() == http::verb::get || request_.head;
  const bool del = header.method() == http::verb::delete_;
  const bool listing = path == "/files";
  // DELETE is taken for a single file but not for the listing itself, and the Allow value sent
  // with the 405 differs to match.
  if (!get && !(del && !listing))
    return Refuse(405, "method_not_allowed", listing ? "get_only" : "get_or_delete",
                  listing ? "GET, HEAD" : "GET, HEAD, DELETE");
  if (!parser_->is_done()) return Refuse(400, "bad_request", "no_body_here");
  // The checks of an upload: the Host names this server (no rebound name
  // reads the folder), no other site but a listed origin, and the token.
  if (RefusedSite()) return;
  // Both checks must stay ahead of the store branch and the folder lookup, since neither
  // ServeStoreFiles' call nor the code below repeats them here.
  if (!Authorized()) return;
  // With --store the files are the store's objects (files_store.cpp).
  if (server_.settings_.store && server_.settings_.store->client()) return ServeStoreFiles(path, query, del, listing);

  std::string folder_path;
  try {
    folder_path = posix::ResolvePath(server_.platform_.settings(), server_.settings_.up_to, server_.platform_).string();
  } catch (const std::exception&) {
    return Refuse(500, "server_error", "uploads_unavailable");
  }
  if (listing) return ServeListing(folder_path, query);
  // Drops the seven characters of "/files/". A path other than "/files" must be at least that
  // long, since substr throws past the end.
  ServeFile(folder_path, path.substr(7), del);
}

// GET /files: a page of the folder's listing.
void Connection::ServeListing(const std::string& folder_path, std::string_view query) {
  const char* refusal = nullptr;
  const auto range = ParseListingRange(query, refusal);
  if (!range) return Refuse(400, "bad_request", refusal);
  // Stays empty if listing or formatting throws; the client then gets a plain 500 and the cause
  // goes to the log alone.
  std::optional<std::string> body;
  try {
    body = ListingPage(ListFolder(folder_path), *range);
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the upload folder could not be listed: ", e.what());
  }
  if (!body) return Refuse(500, "server_error", "list_failed");
  return ServeText(http::status::ok, "application/json; charset=utf-8", std::move(*body));
}

// GET or DELETE /files/NAME: `escaped` is NAME as the path spells it.
void Connection::ServeFile(const std::string& folder_path, std::string_view escaped, bool del) {
  const auto& header = parser_->get();
  // One file name, as the platform takes it.
  const auto decoded = PercentDecode(escaped);
  std::string name;
  // Tests the decoded bytes, so "%2F", "%5C" and "%00" are caught as well as their plain forms.
  // Each refusal leaves the name empty and ends in the same 404 as a missing file.
  if (decoded && !decoded->empty() && decoded->find_first_of("/\\", 0) == std::string::npos &&
      decoded->front() != '.' && decoded->find('\0') == std::string::npos) {
    try {
      const Text text = posix::FromUtf8(*decoded);
      // The round trip must give back the same bytes, which rejects input that does not convert
      // cleanly.
      if (posix::ToUtf8(text) == *decoded && UsableName(text)) {
        const Text windows = FolderPrefix(server_.settings_.up_to) + text;
        // Only the last component of the resolved path is kept; the lookup is then made in the
        // opened folder, not through this path.
        name = posix::ResolvePath(server_.platform_.settings(), windows, server_.platform_).filename().string();
      }
    } catch (const std::exception&) {
      name.clear();
    }
  }
  // The leading dot is tested again because the name has been through ResolvePath since the first
  // test.
  if (name.empty() || name.front() == '.') return Refuse(404, "not_found", "no_such_file");
  // O_PATH gives a handle that serves only as the base for the calls below, so they all act on the
  // same folder even if its path is renamed meanwhile.
  const posix::Fd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string found;
  struct stat st {};
  if (folder.get() < 0 || posix::FindEntry(folder.get(), name, found, st) != 0 || !S_ISREG(st.st_mode))
    return Refuse(404, "not_found", "no_such_file");

  if (del) {
    // Uses the spelling found on disk, which may differ from the requested one. ENOENT means the
    // entry went away after the lookup, so it counts as not found, not as a server error.
    if (::unlinkat(folder.get(), found.c_str(), 0) != 0)
      return Refuse(errno == ENOENT ? 404 : 500, errno == ENOENT ? "not_found" : "server_error", "not_deleted");
    server_.Log("pallun serve: deleted " + found);
    Response response = MakeResponse(http::status::no_content, PageOutput{"text/plain; charset=utf-8", ""});
    return Send(std::move(response), false);
  }

  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the lookup, and
  // O_NOFOLLOW makes it fail on a symbolic link.
  posix::Fd file(::openat(folder.get(), found.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  // The inode must match the entry looked up; a file replaced in between gives a 404. Size and
  // times are taken from the open descriptor from here on.
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino)
    return Refuse(404, "not_found", "no_such_file");
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  const std::string sha256 = StoredSha256(file.get());
  char tag[96];
  // Size, modification time in nanoseconds and inode, in hex, stand in for a checksum when none is
  // stored. The quotes are part of the tag, which ChoosePart relies on when it compares.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(opened.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(opened.st_mtim.tv_nsec),
                static_cast<unsigned long long>(opened.st_ino));
  const std::string etag = sha256.empty() ? std::string(tag) : "\"sha256-" + sha256 + "\"";

  auto answer = std::make_shared<http::response<http::empty_body>>(http::status::ok, request_.version);
  SetHeaders(*answer, "application/octet-stream");
  answer->set(http::field::etag, etag);
  answer->set(http::field::accept_ranges, "bytes");
  answer->set(http::field::content_disposition, ContentDisposition(found));
  if (!sha256.empty()) answer->set("Repr-Digest", "sha-256=:" + Base64Sha256(sha256) + ":");
  const ByteRange part = ChoosePart(*answer, size, etag, View(header[http::field::if_none_match]),
                                    View(header[http::field::range]), View(header[http::field::if_range]));
  // A 304 carries no body, and a length of 0 there would misstate the file's size.
  if (answer->result() != http::status::not_modified) answer->content_length(part.length);
  // Release hands the descriptor to the stream. HEAD keeps the Content-Length set above but
  // streams zero bytes.
  SendFile(answer, file.Release(), part.from, request_.head ? 0 : part.length);
}

ByteRange ChoosePart(http::response<http::empty_body>& answer, std::uint64_t size, std::string_view etag,
                     std::string_view if_none_match, std::string_view range, std::string_view if_range) {
  // Checked before the range, so an unchanged file gives 304 even when a range was asked for. The
  // tag is searched with its quotes, so it matches inside a list and behind a W/ prefix, but not
  // as a part of a longer tag.
  if (!if_none_match.empty() && (if_none_match == "*" || if_none_match.find(etag) != std::string_view::npos)) {
    answer.result(http::status::not_modified);
    return {};
  }
  // If-Range must equal the tag exactly; a date or an older tag gives the whole file, so a client
  // does not join parts of two versions.
  if (range.empty() || !(if_range.empty() || if_range == etag)) return {0, size};
  bool unsatisfiable = false;
  if (const auto part = ParseRange(range, size, unsatisfiable)) {
    answer.result(http::status::partial_content);
    // ParseRange returns at least one byte, so the subtraction cannot wrap: from 0, length 100 of
    // 1000 is written "bytes 0-99/1000".
    answer.set(http::field::content_range, "bytes " + std::to_string(part->from) + "-" +
                                               std::to_string(part->from + part->length - 1) + "/" +
                                               std::to_string(size));
    return *part;
  }
  if (unsatisfiable) {
    answer.result(http::status::range_not_satisfiable);
    answer.set(http::field::content_range, "bytes */" + std::to_string(size));
    return {};
  }
  return {0, size};
}

void Connection::SendFile(const std::shared_ptr<http::response<http::empty_body>>& header, int file, std::uint64_t from,
                          std::uint64_t length) {
  // The length is known: the body goes as it is, and the connection may stay open.
  SendHead(header, std::make_unique<FileStream>(file, from, length), false);
}

std::optional<ListingRange> ParseListingRange(std::string_view query, const char*& refusal) {
  ListingRange range;
  if (const auto text = Query(query, "limit")) {
    const auto n = Number(*text);
    // Accepts 1 to 1000; 0 would give pages that never advance. An absent parameter keeps the
    // default of the struct.
    if (!n || *n == 0 || *n > kLargestPage) {
      refusal = "bad_limit";
      return std::nullopt;
    }
    range.limit = static_cast<std::size_t>(*n);
  }
  if (const auto text = Query(query, "offset")) {
    const auto n = Number(*text);
    if (!n) {
      refusal = "bad_offset";
      return std::nullopt;
    }
    range.offset = *n;
  }
  return range;
}

std::string ListingPage(const std::vector<ListedFile>& files, const ListingRange& range) {
  nlohmann::ordered_json page = nlohmann::ordered_json::array();
  // An offset past the end runs no turn and gives an empty page, not an error.
  for (std::uint64_t i = range.offset; i < files.size() && page.size() < range.limit; ++i) {
    const ListedFile& file = files[static_cast<std::size_t>(i)];
    page.push_back(
        {{"name", file.name},
         {"size", file.size},
         {"modified", file.modified},
         {"sha256", file.sha256.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(file.sha256)}});
  }
  const std::uint64_t next = range.offset + page.size();
  nlohmann::ordered_json out = {{"files", std::move(page)},
                                {"total", files.size()},
                                {"offset", range.offset},
                                {"limit", range.limit},
                                {"next", next < files.size() ? nlohmann::ordered_json(next) : nullptr}};
  // Bytes of a name that are not UTF-8 are replaced in the output; the default handler would throw
  // and lose the whole listing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<ListedFile> ListFolder(const std::string& folder_path) {
  struct Entry {
    std::string name;
    std::uint64_t size;
    struct timespec modified;
    std::string sha256;
  };
  const int fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + folder_path);
  // On success the directory stream owns fd, and closedir closes it, so fd stays usable for the
  // calls in the loop and must not be closed separately.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    throw std::runtime_error("cannot read " + folder_path);
  }
  std::vector<Entry> entries;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    // Dot names are the host's own (partial files, hidden ones): never listed.
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // An entry that vanished since readdir, a symbolic link or a subfolder is skipped without
    // failing the listing.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Entry entry{name, static_cast<std::uint64_t>(st.st_size), st.st_mtim, {}};
    const posix::Fd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A file that cannot be opened is still listed, just without its checksum.
    if (file.get() >= 0) entry.sha256 = StoredSha256(file.get());
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Nanoseconds and then the name break ties, so the order is the same on each request and pages
  // cut by offset fit together while the folder is unchanged.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name < b.name;
  });
  std::vector<ListedFile> files;
  files.reserve(entries.size());
  for (Entry& e : entries) files.push_back({std::move(e.name), e.size, Rfc3339(e.modified), std::move(e.sha256)});
  return files;
}

std::string Base64Sha256(const std::string& hex) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // Turns each pair of digits into one byte, so 64 digits give 32 bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(Hex(hex[i]) * 16 + Hex(hex[i + 1]));
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const auto b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    // Three bytes make four characters; missing ones count as 0 and are shown as "=". The bytes 4D
    // 61 give "TWE=", and a 32-byte digest gives 44 characters with one "=" at the end.
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += i + 1 < bytes.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[b2 & 63] : '=';
  }
  return out;
}

}  // namespace pallun::host::serve
