/*
 * Turns the platform options of the command line into posix::Settings. AddPlatformOptions binds
 * each option to a field of the caller's PlatformOptions, which parsing then fills, so that object
 * must outlive the parse. MakeSettings runs after parsing and checks what the binding leaves open,
 * the form of the drives. ParseSize stands apart and reads a single size value.
 */
#include "host/options.h"

#include <cctype>
#include <stdexcept>

namespace pallun::host {

void AddPlatformOptions(CLI::App& app, PlatformOptions& options) {
  // One value for each --drive: a vector option would otherwise go on taking arguments and swallow
  // the steps that follow it.
  app.add_option("--drive", options.drives, "Map a drive letter to a host folder, L=DIR (repeatable)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--current-drive", options.current_drive, "Drive used by paths that name none")->capture_default_str();
  app.add_option("--codepage", options.codepage,
                 "System ANSI code page (936, 932, 949, 950, 1252, ..., 65001 for UTF-8)")
      ->capture_default_str();
  app.add_option("--locale", options.locale, "Locale of numbers and lowercase mapping")->capture_default_str();
  app.add_option("--language", options.language, "Language of failure descriptions")
      ->check(CLI::IsMember({"zh", "en"}))
      ->capture_default_str();
}

std::uint64_t ParseSize(const std::string& option, const std::string& text, std::uint64_t max) {
  auto bad = [&](const std::string& why) {
    return CLI::ValidationError(
        option, "'" + text + "' " + why + "; give bytes, or a number with K, M or G (1024-based): 512K, 10M, 1G");
  };
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw bad("is not a size");
  std::uint64_t unit = 1;
  if (digits < text.size()) {
    const char suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(text[digits])));
    if (digits + 1 != text.size() || (suffix != 'K' && suffix != 'M' && suffix != 'G')) throw bad("is not a size");
    unit = suffix == 'K' ? 1ull << 10 : suffix == 'M' ? 1ull << 20 : 1ull << 30;
  }
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    // The bound leaves room for the largest next digit, so number * 10 + 9 cannot wrap.
    if (number > (UINT64_MAX - 9) / 10) throw bad("is too large");
    number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (number == 0) throw bad("is not a size of at least 1 byte");
  // Dividing max avoids a product that could overflow: with max 10485760, 10M passes because 10 >
  // 10 is false, and 11M is refused.
  if (number > max / unit) throw bad("is more than the most, " + std::to_string(max) + " bytes");
  return number * unit;
}

namespace {

char DriveLetter(const std::string& text) {
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
    throw std::invalid_argument("a drive is one letter, not '" + text + "'");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

}  // namespace

posix::Settings MakeSettings(const PlatformOptions& options) {
  posix::Settings settings;
  for (const std::string& mapping : options.drives) {
    const std::size_t eq = mapping.find('=');
    if (eq == std::string::npos || eq + 1 == mapping.size())
      throw std::invalid_argument("--drive takes L=DIR, not '" + mapping + "'");
    // The split is at the first '=', so D=/srv/a=b maps D to /srv/a=b. A relative folder is
    // resolved against the working directory of this moment. Letters are uppercased first, so a
    // later d=DIR replaces an earlier D=DIR.
    settings.drives[DriveLetter(mapping.substr(0, eq))] = std::filesystem::absolute(mapping.substr(eq + 1));
  }
  settings.current_drive = DriveLetter(options.current_drive);
  settings.codepage = options.codepage;
  settings.locale = options.locale;
  settings.language = options.language == "en" ? posix::Language::English : posix::Language::Chinese;
  return settings;
}

}  // namespace pallun::host
