// Options shared by the Linux programs: drives, code page, locale, language.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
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
// A size option's value: a number of bytes, or one with a suffix K, M or G
// (1024-based, either case; "10M", "1G", "512K"). Throws CLI::ValidationError
// naming the option and the accepted forms for anything else, for a value
// of 0 and for one above `max`.
std::uint64_t ParseSize(const std::string& option, const std::string& text, std::uint64_t max);

// Checks the options and builds the platform settings; throws std::invalid_argument.
posix::Settings MakeSettings(const PlatformOptions& options);

}  // namespace pallun::host
