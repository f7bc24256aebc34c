// The four write-only upload settings.
#include "component/guard.h"
#include "results/messages.h"

namespace pallun {

namespace {

// A folder setting must name a drive: its second character is ":".
bool PassesFolderRule(const Text& folder) { return folder.size() >= 2 && folder[1] == u':'; }

}  // namespace

void upload::AllowExts(const Text& strExts) {
  Guarded(0, [&] {
    strAllowExts = strExts;
    if (!strAllowExts.empty()) text::RemoveAll(strAllowExts, u" ");
    return 0;
  });
}

void upload::MaxSize(std::int32_t lngNewMaxSize) {
  Guarded(0, [&] {
    lngMaxSize = lngNewMaxSize;
    strMaxSizeText = platform_.FormatNumber2(static_cast<double>(lngNewMaxSize) / 1024.0) + u"KB";
    return 0;
  });
}

void upload::TempPath(const Text& varTempPath) {
  if (PassesFolderRule(varTempPath)) {
    strTempPath = varTempPath;
  } else {
    AddError(error_code::kBadTempFolder, messages::kBadTempFolder);
  }
}

void upload::UpTo(const Text& varNewPath) {
  if (PassesFolderRule(varNewPath)) {
    strUpTo = varNewPath;
  } else {
    AddError(error_code::kNoSaveFolder, messages::kNoSaveFolder);
  }
}

}  // namespace pallun
