#pragma once

#include <CLI/CLI.hpp>

namespace pallun::host {

// Registers `pallun page` on the command line; returns a callback that runs it
// and gives the exit status (0 when every step ran, 2 for a usage error).
std::function<int()> AddPageCommand(CLI::App& app);

}  // namespace pallun::host
