// `pallun serve`: the upload web host. A browser gets the upload form; each
// posted form runs the upload page on a fresh upload object. The options
// and the configuration made of them are serve_options.cpp's.
#include "host/serve_command.h"

#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "host/serve_options.h"
#include "host/serve_sweep.h"

namespace pallun::host {

namespace {

using boost::asio::ip::tcp;

std::string Url(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

int RunServe(const ServeOptions& options) {
  ServeConfig config;
  try {
    config = MakeServeConfig(options);
  } catch (const std::exception& e) {
    std::cerr << "pallun serve: " << e.what() << "\n";
    return 2;
  }
  const auto& platform = config.platform;
  const auto& page = config.page;
  auto& limits = config.limits;
  const auto& charset = config.charset;
  const auto& drive_c = config.drive_c;

  // What an earlier run that ended without its clean-up left behind goes
  // now, while no page holds any of it.
  try {
    const auto folder = [&](const std::string& windows) {
      return posix::ResolvePath(platform->settings(), posix::FromUtf8(windows), *platform);
    };
    for (const std::string& line : serve::SweepLeftovers(folder(options.temp_path), folder(options.up_to))) {
      serve::WriteLogLine(limits.json_log, line.c_str());
    }
  } catch (const std::exception& e) {
    serve::WriteLogLine(limits.json_log,
                        "pallun serve: the sweep of an earlier run's partial files failed: ", e.what());
  }

  std::signal(SIGPIPE, SIG_IGN);
  serve::Server server(*platform, page, charset, limits);
  tcp::endpoint bound;
  try {
    bound = server.Listen(config.endpoint);
  } catch (const boost::system::system_error& e) {
    serve::WriteLogLine(limits.json_log,
                        ("pallun serve: cannot listen on " + options.listen + ": " + e.code().message()).c_str());
    return 1;
  }
  if (!bound.address().is_loopback()) {
    serve::WriteLogLine(limits.json_log, ("pallun serve: listening on " + bound.address().to_string() +
                                          ", which is not a loopback address: anyone who reaches it can upload files")
                                             .c_str());
  }
  if (limits.metrics_elsewhere) {
    try {
      const tcp::endpoint metrics = server.ListenMetrics(config.metrics_endpoint);
      std::printf("pallun serve: metrics on %smetrics\n", Url(metrics).c_str());
    } catch (const boost::system::system_error& e) {
      std::cerr << "pallun serve: cannot listen on " << options.metrics_listen
                << " (--metrics-listen): " << e.code().message() << "\n";
      return 1;
    }
  }
  std::printf("pallun serve: listening on %s\n", Url(bound).c_str());
  // The folders by their page names and where they are on this machine.
  auto host_folder = [&](const std::string& folder) {
    try {
      return posix::ResolvePath(platform->settings(), posix::FromUtf8(folder), *platform).string();
    } catch (const Failure&) {
      return std::string("?");
    }
  };
  std::printf("pallun serve: drive C is %s; temporary files in %s (%s), saved files in %s (%s); Ctrl-C stops\n",
              drive_c.c_str(), options.temp_path.c_str(), host_folder(options.temp_path).c_str(), options.up_to.c_str(),
              host_folder(options.up_to).c_str());
  if (page.store)
    std::printf("pallun serve: the form's files go to %s, not to the upload folder\n", options.store.store.c_str());
  std::fflush(stdout);
  // The hook's journal is sent from while the server runs; what is left stays for the next run.
  if (limits.hooks && limits.hooks->settings().PostEvents()) limits.hooks->Start();
  server.Run();
  if (limits.hooks) limits.hooks->Stop();
  std::printf("pallun serve: stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::function<int()> AddServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  // The web host's clients (browsers on a UTF-8 page, curl, requests) send
  // UTF-8; --codepage 936 gives the GBK page and the classic decoding.
  options->platform.codepage = 65001;
  CLI::App* serve = app.add_subcommand("serve", "Serve the upload form and run the upload page for each posted form");
  AddServeOptions(serve, options);
  return [serve, options]() -> int {
    if (!*serve) return -1;
    // --language given forces the pages' language; without it each request's
    // Accept-Language chooses.
    options->language_given = serve->count("--language") > 0;
    return RunServe(*options);
  };
}

}  // namespace pallun::host
