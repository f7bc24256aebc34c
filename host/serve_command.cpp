// `pallun serve`: the upload web host. A browser gets the upload form; each
// posted form runs the upload page on a fresh upload object.
#include "host/serve_command.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "host/options.h"
#include "host/serve_page.h"
#include "host/serve_server.h"

namespace pallun::host {

namespace {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string data = "./pallun-data";
  PlatformOptions platform;
  std::string allow_exts = "jpg,jpeg,png,gif,webp,pdf,txt,zip";
  std::int32_t max_size = 10485760;
  std::string temp_path = "C:\\temp";
  std::string up_to = "C:\\uploads";
  bool overwrite = false;
  std::uint64_t max_request = 100ull << 20;
  unsigned read_timeout = 30;
  std::size_t max_concurrent = 32;
};

using boost::asio::ip::tcp;

// HOST:PORT, [IPv6]:PORT or :PORT (loopback); HOST is an address or localhost.
tcp::endpoint ParseListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--listen takes HOST:PORT, not '" + text + "'");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    throw std::invalid_argument("--listen: '" + port_text + "' is not a port number");
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::invalid_argument("--listen: '" + host + "' is not an IP address (or localhost)");
  return {address, static_cast<unsigned short>(port)};
}

std::string Url(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

// A folder setting on a mapped drive, created when missing.
void MakeFolder(const char* option, const std::string& folder, const posix::Settings& settings,
                const Platform& platform) {
  if (folder.size() < 2 || folder[1] != ':')
    throw std::invalid_argument(std::string(option) + " takes a drive path such as C:\\temp, not '" + folder + "'");
  std::filesystem::path host;
  try {
    host = posix::ResolvePath(settings, posix::FromUtf8(folder), platform);
  } catch (const Failure&) {
    throw std::invalid_argument(std::string(option) + " '" + folder + "' is not a usable path on a mapped drive");
  }
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  if (ec || !std::filesystem::is_directory(host))
    throw std::invalid_argument(std::string(option) + ": cannot create the folder " + host.string());
}

int RunServe(const ServeOptions& options) {
  std::unique_ptr<posix::PosixPlatform> platform;
  serve::PageSettings page;
  serve::ServerLimits limits;
  std::string charset;
  tcp::endpoint endpoint;
  std::filesystem::path drive_c;
  try {
    posix::Settings settings = MakeSettings(options.platform);
    if (!settings.drives.count('C')) {
      std::error_code ec;
      std::filesystem::create_directories(options.data, ec);
      if (ec) throw std::invalid_argument("cannot create the data folder '" + options.data + "': " + ec.message());
      settings.drives['C'] = std::filesystem::absolute(options.data).lexically_normal();
    }
    drive_c = settings.drives['C'];
    auto name = serve::CharsetOf(settings.codepage);
    if (!name)
      throw std::invalid_argument(
          "code page " + std::to_string(settings.codepage) +
          " has no charset browsers know (use 65001, 936, 932, 949, 950, 874, 866 or 1250-1258)");
    charset = *name;
    platform = std::make_unique<posix::PosixPlatform>(settings);
    MakeFolder("--temp-path", options.temp_path, platform->settings(), *platform);
    MakeFolder("--up-to", options.up_to, platform->settings(), *platform);
    if (options.max_request == 0 || options.max_request > static_cast<std::uint64_t>(INT32_MAX))
      throw std::invalid_argument("--max-request is from 1 to 2147483647 bytes");
    if (options.read_timeout == 0) throw std::invalid_argument("--read-timeout is at least 1 second");
    if (options.max_concurrent == 0) throw std::invalid_argument("--max-concurrent is at least 1");
    endpoint = ParseListen(options.listen);

    page.allow_exts = posix::FromUtf8(options.allow_exts);
    page.max_size = options.max_size;
    page.temp_path = posix::FromUtf8(options.temp_path);
    page.up_to = posix::FromUtf8(options.up_to);
    page.overwrite = options.overwrite;
    page.max_request = options.max_request;
    limits.max_request = options.max_request;
    limits.read_timeout = std::chrono::seconds(options.read_timeout);
    limits.max_concurrent = options.max_concurrent;
  } catch (const std::exception& e) {
    std::cerr << "pallun serve: " << e.what() << "\n";
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  serve::Server server(*platform, page, charset, limits);
  tcp::endpoint bound;
  try {
    bound = server.Listen(endpoint);
  } catch (const boost::system::system_error& e) {
    std::cerr << "pallun serve: cannot listen on " << options.listen << ": " << e.code().message() << "\n";
    return 1;
  }
  if (!bound.address().is_loopback()) {
    std::cerr << "pallun serve: listening on " << bound.address().to_string()
              << ", which is not a loopback address: anyone who reaches it can upload files\n";
  }
  std::printf("pallun serve: listening on %s\n", Url(bound).c_str());
  std::printf("pallun serve: drive C is %s; temporary files in %s, saved files in %s; Ctrl-C stops\n", drive_c.c_str(),
              options.temp_path.c_str(), options.up_to.c_str());
  std::fflush(stdout);
  server.Run();
  std::printf("pallun serve: stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::function<int()> AddServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand("serve", "Serve the upload form and run the upload page for each posted form");
  serve->add_option("--listen", options->listen, "Address and port to listen on, HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  serve
      ->add_option("--data", options->data,
                   "Data folder, created on start and mapped as drive C (unless --drive C=...)")
      ->capture_default_str();
  AddPlatformOptions(*serve, options->platform);
  serve->add_option("--allow-exts", options->allow_exts, "AllowExts of the upload page (empty allows every extension)")
      ->capture_default_str();
  serve->add_option("--max-size", options->max_size, "MaxSize of the upload page: the largest file in bytes")
      ->capture_default_str();
  serve->add_option("--temp-path", options->temp_path, "TempPath of the upload page (created on start)")
      ->capture_default_str();
  serve->add_option("--up-to", options->up_to, "UpTo of the upload page: where files are saved (created on start)")
      ->capture_default_str();
  serve->add_flag("--overwrite", options->overwrite, "SaveAll replaces files that already exist");
  serve
      ->add_option("--max-request", options->max_request,
                   "Largest request body in bytes; a larger one is refused with 413 before it is read")
      ->capture_default_str();
  serve
      ->add_option("--read-timeout", options->read_timeout,
                   "Seconds a request header may take, and a body or an answer may stall "
                   "(a whole body also gets its size at 64 KiB/s)")
      ->capture_default_str();
  serve
      ->add_option("--max-concurrent", options->max_concurrent,
                   "Requests read or served at once; more are answered with 503")
      ->capture_default_str();
  return [serve, options]() -> int {
    if (!*serve) return -1;
    return RunServe(*options);
  };
}

}  // namespace pallun::host
