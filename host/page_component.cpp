// What the upload page takes from the component beyond its error log's
// entries: the variable part of two fixed messages, for their English
// glosses, the "exists" message's text, and the component's rules for names,
// all through the component's own interface (component/names.h).
#include "component/names.h"
#include "host/page_names.h"
#include "host/page_result.h"

namespace pallun::host::serve {

Text FolderPrefix(const Text& folder) { return names::FolderPrefix(folder); }
Text LastPart(const Text& path) { return names::LastPart(path); }
bool UsableName(TextView name) { return names::UsableName(name); }

Text GlossDetail(const Message& m) {
  if (m.code == "extension_refused") return u" (." + m.detail + u")";
  if (m.code == "too_large") return u": " + m.detail;
  return {};
}

Text ExistsText() { return names::MessageText(error_code::kFileExists); }

}  // namespace pallun::host::serve
