// The acceptance checks run for every file part while GetInfo walks the body.
#include "component/guard.h"
#include "results/messages.h"

namespace pallun {

Text upload::CheckFilePart(TextView field_name, std::span<const unsigned char> data, std::int32_t size,
                           TextView extension, std::int32_t occurrence) {
  if (size <= 0) {
    AddError(error_code::kNoFile, messages::kChooseFile, field_name);
    return {};
  }
  Text checked(extension);  // IsAllowedExt may rewrite its copy; the table keeps the extension as sent
  if (!IsAllowedExt(checked)) {
    AddError(error_code::kExtRefused, u"." + checked + messages::kTypeNotAllowed, field_name);
    return {};
  }
  if (size > lngMaxSize) {
    AddError(error_code::kTooLarge, messages::kSizeOverLimit + strMaxSizeText, field_name);
    return {};
  }
  Text path;
  if (!WriteTempFile(field_name, data, occurrence, path))
    AddError(error_code::kTempWriteFailed, messages::kTempWriteFailed, field_name);
  return path;
}

bool upload::IsAllowedExt(Text& extension) {
  return Guarded(false, [&] { return ExtensionAllowed(extension); });
}

bool upload::ExtensionAllowed(Text& extension) const {
  if (strAllowExts.empty()) return true;
  if (extension.empty()) return false;
  extension = platform_.Lowercase(text::TrimSpaces(extension));
  TextView list = strAllowExts;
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
