// pallun: the Linux programs around the upload component.
#include <CLI/CLI.hpp>

#include "host/page_command.h"

int main(int argc, char** argv) {
  CLI::App app{"pallun: the PallunUP upload component on Linux"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "pallun 1.0.0.131");
  auto page = pallun::host::AddPageCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  int status = page();
  return status < 0 ? 2 : status;
}
