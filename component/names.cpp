// The component's name rules and fixed texts, over the core's own.
#include "component/names.h"

#include <utility>

#include "results/messages.h"
#include "storage/paths.h"

namespace pallun::names {

// These three forward to paths unchanged, so a change to a rule there reaches the host through
// here as well.
Text FolderPrefix(const Text& folder) { return paths::FolderPrefix(folder); }
Text LastPart(const Text& path) { return paths::AfterLastSlash(path); }
bool UsableName(TextView name) { return paths::UsableFileName(name); }

Text MessageText(std::string_view code) {
  // A message completed at run time, such as kTooLarge's with strMaxSizeText appended, has no row
  // here; kNoFile pairs with kChooseFile.
  static constexpr std::pair<std::string_view, const char16_t*> kTexts[] = {
      {error_code::kBadTempFolder, messages::kBadTempFolder},
      {error_code::kNoSaveFolder, messages::kNoSaveFolder},
      {error_code::kNoFile, messages::kChooseFile},
      {error_code::kTempWriteFailed, messages::kTempWriteFailed},
      {error_code::kFileExists, messages::kFileExists},
      {error_code::kNotAFile, messages::kNotAFile},
      {error_code::kNoSuchField, messages::kNoSuchField},
  };
  for (const auto& [known, text] : kTexts) {
    // Compares length and characters, not addresses, so a code held in the caller's own buffer
    // matches too.
    if (code == known) return Text(text);
  }
  return {};
}

}  // namespace pallun::names
