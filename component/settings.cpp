// The four write-only upload settings.
#include "component/guard.h"
#include "results/messages.h"

namespace pallun {

namespace {

// A folder setting must name a drive: its second character is ":".
bool PassesFolderRule(const Text& folder) { return folder.size() >= 2 && folder[1] == u':'; }

}  // namespace

void upload::AllowExts(const Text& extensions) {
  Guarded([&] {
    allowed_exts_ = extensions;
    if (!allowed_exts_.empty()) text::RemoveAll(allowed_exts_, u" ");
  });
}

void upload::MaxSize(std::int32_t bytes) {
  Guarded([&] {
    max_size_ = bytes;
    max_size_text_ = platform_.FormatNumber2(static_cast<double>(bytes) / 1024.0) + u"KB";
  });
}

void upload::TempPath(const Text& folder) {
  if (PassesFolderRule(folder)) {
    temp_folder_ = folder;
  } else {
    AddError(error_code::kBadTempFolder, messages::kBadTempFolder);
  }
}

void upload::UpTo(const Text& folder) {
  if (PassesFolderRule(folder)) {
    save_folder_ = folder;
  } else {
    AddError(error_code::kNoSaveFolder, messages::kNoSaveFolder);
  }
}

}  // namespace pallun
