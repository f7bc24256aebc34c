// What the upload page takes from the component beyond its error log's
// entries: the variable part of two fixed messages, for their English
// glosses, the "exists" message's text, and the component's rules for names.
// The one file of the host that reads results/ and storage/ directly.
#include "host/page_names.h"
#include "host/page_result.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun::host::serve {

Text FolderPrefix(const Text& folder) { return paths::FolderPrefix(folder); }
Text LastPart(const Text& path) { return paths::AfterLastSlash(path); }
bool UsableName(TextView name) { return paths::UsableFileName(name); }

Text GlossDetail(const Message& m) {
  const TextView text = m.text;
  if (m.code == "extension_refused") {
    const TextView fixed = messages::kTypeNotAllowed;
    if (text.size() < fixed.size()) return {};
    return u" (" + Text(text.substr(0, text.size() - fixed.size())) + u")";
  }
  if (m.code == "too_large") {
    const TextView fixed = messages::kSizeOverLimit;
    if (text.size() < fixed.size()) return {};
    return u": " + Text(text.substr(fixed.size()));
  }
  return {};
}

Text ExistsText() { return Text(messages::kFileExists); }

}  // namespace pallun::host::serve
