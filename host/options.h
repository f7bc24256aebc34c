// Options shared by the Linux programs: drives, code page, locale, language.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace pallun::host {

struct PlatformOptions {
  std::vector<std::string> drives;  // L=DIR
  std::string current_drive = "C";
  int codepage = 936;
  std::string locale = "zh-CN";
  std::string language = "zh";
};

void AddPlatformOptions(CLI::App& app, PlatformOptions& options);
// Checks the options and builds the platform settings; throws std::invalid_argument.
posix::Settings MakeSettings(const PlatformOptions& options);

}  // namespace pallun::host
