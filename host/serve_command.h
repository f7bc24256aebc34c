#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace pallun::host {

// Registers `pallun serve` on the command line; returns a callback that runs
// it when it was chosen (-1 otherwise) and gives the exit status: 0 after a
// stop by signal, 1 when the server cannot start, 2 for a usage error.
std::function<int()> AddServeCommand(CLI::App& app);

}  // namespace pallun::host
