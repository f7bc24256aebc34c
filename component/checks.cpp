// The extension check run for every file part while GetInfo walks the body.
#include "component/guard.h"

namespace pallun {

bool upload::ExtensionAllowed(Text& extension) const {
  if (allowed_exts_.empty()) return true;
  if (extension.empty()) return false;
  extension = platform_.Lowercase(text::TrimSpaces(extension));
  TextView list = allowed_exts_;
  // Every "," separates entries; empty entries count (between two commas, at an end).
  for (std::size_t from = 0;;) {
    std::size_t comma = list.find(u',', from);
    TextView entry = list.substr(from, comma == TextView::npos ? TextView::npos : comma - from);
    if (platform_.Lowercase(text::TrimSpaces(entry)) == extension) return true;
    if (comma == TextView::npos) return false;
    from = comma + 1;
  }
}

}  // namespace pallun
