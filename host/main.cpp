// pallun: the Linux programs around the upload component.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "host/page_command.h"
#include "host/serve_command.h"

int main(int argc, char** argv) {
  CLI::App app{"pallun: the PallunUP upload component on Linux"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "pallun 1.0.0.131");
  auto page = pallun::host::AddPageCommand(app);
  auto serve = pallun::host::AddServeCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
    int status = page();
    if (status < 0) status = serve();
    return status < 0 ? 2 : status;
  } catch (const std::exception& e) {
    // A command reports its own usage errors; anything reaching here is unexpected.
    std::fprintf(stderr, "pallun: %s\n", e.what());
    return 2;
  }
}
