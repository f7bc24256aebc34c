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
