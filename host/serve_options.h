// The options of `pallun serve` and what the server runs with, made from
// them: the platform, the upload page's settings and the server's limits.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/serve_page.h"
#include "host/serve_server.h"
#include "host/store_s3.h"

namespace pallun::host {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string data = "./pallun-data";
  PlatformOptions platform;
  std::string allow_exts = "jpg,jpeg,png,gif,webp,pdf,txt,zip";
  std::int32_t max_size = 10485760;
  std::string temp_path = "C:\\temp";
  std::string up_to = "C:\\uploads";
  bool overwrite = false;
  std::string on_exists = "refuse";
  bool trust_proxy = false;
  bool language_given = false;
  std::uint64_t max_request = 100ull << 20;
  std::int64_t max_field_size = 1 << 20;
  unsigned read_timeout = 30;
  unsigned drain_seconds = 5;
  std::size_t max_concurrent = 32;
  serve::ServerLimits limits;  // the settings below that go to the server as they are
  unsigned body_grace = 10;
  std::string allowed_hosts;
  std::string log_format = "text";
  std::uint64_t tus_expire = 24 * 60 * 60;  // seconds
  std::string auth_token_file;
  bool open_to_all = false;  // --public
  std::vector<std::string> cors_origins;
  std::string metrics_listen;
  bool checksums = true;
  bool check_content = false;
  bool files_api = false;
  std::string clamd;
  bool clamd_optional = false;
  unsigned clamd_timeout = 30;
  std::string hook_url;
  std::string hook_ca_file;
  std::string hook_command;
  std::string hook_events = "pre-upload,post-save,post-refuse";
  unsigned hook_timeout = 10;
  unsigned hook_retry_first_ms = 1000;
  unsigned hook_retry_longest = 60;
  std::string hook_journal;
  store::StoreOptions store;  // --store and --s3-*
};

// Registers the options of `pallun serve` on its subcommand.
void AddServeOptions(CLI::App* serve, const std::shared_ptr<ServeOptions>& options);

// What `pallun serve` runs with.
struct ServeConfig {
  std::unique_ptr<posix::PosixPlatform> platform;
  serve::PageSettings page;
  serve::ServerLimits limits;
  std::string charset;
  boost::asio::ip::tcp::endpoint endpoint;
  boost::asio::ip::tcp::endpoint metrics_endpoint;
  std::filesystem::path drive_c;
};

// The configuration of the options; throws std::invalid_argument (or what
// reading the token file or making the store throws) for a usage error.
ServeConfig MakeServeConfig(const ServeOptions& options);

// HOST:PORT, [IPv6]:PORT or :PORT (loopback); HOST is an address or localhost.
boost::asio::ip::tcp::endpoint ParseListen(const std::string& text);

}  // namespace pallun::host
