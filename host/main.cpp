// pallun: the Linux programs around the upload component.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "host/page_command.h"
#include "host/serve_command.h"
#include "version.h"

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"pallun: the PallunUP upload component on Linux"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "pallun " PALLUN_VERSION_TEXT);
  // A settings file for the service (the package's /etc/pallun/serve.conf):
  // a [serve] section with the long options as keys. A key that names no
  // option stops the program, so a misspelt setting is never silently dropped.
  app.set_config("--config", "",
                 "Read options from FILE: a [serve] (or [page]) section, one option a line, as "
                 "max-size = 10485760 or trust-proxy = true; options given on the command line win")
      ->type_name("FILE");
  app.allow_config_extras(CLI::config_extras_mode::error);
  auto page = pallun::host::AddPageCommand(app);
  auto serve = pallun::host::AddServeCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  int status = page();
  if (status < 0) status = serve();
  return status < 0 ? 2 : status;
}

}  // namespace

int main(int argc, char** argv) {
  // Each command reports its own usage errors; anything reaching here is unexpected.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pallun: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "pallun: unexpected failure\n");
  }
  return 2;
}
