// The upload object, its state and the page hooks.
#include "component/upload.h"

#include "results/guard.h"

namespace pallun {

upload::upload(Platform& platform) : platform_(platform) {}

upload::~upload() = default;

void upload::OnStartPage(const std::shared_ptr<ScriptingContext>& PassedScriptingcontext) {
  // Each step stores as it goes: a failing step leaves the earlier ones in place.
  objScriptingContext = PassedScriptingcontext;
  if (!objScriptingContext) throw Fail(hr::ObjectNotSet);
  objRequest = objScriptingContext->Request();
  objSession = objScriptingContext->Session();
  objServer = objScriptingContext->Server();
  objFileSystem = platform_.CreateFileSystem();
  lngErrorCount = 0;
}

// Expected once per page. A second call while the table holds rows finds the
// Session already released, so the cleanup fails with "object not set" and
// that failure goes back to the caller.
void upload::OnEndPage() {
  CleanUpTempFiles();  // a failure here leaves every reference held
  objScriptingContext.reset();
  objRequest.reset();
  objSession.reset();
  objFileSystem.reset();
}

SessionObject& upload::Session() const {
  if (!objSession) throw Fail(hr::ObjectNotSet);
  return *objSession;
}

FileSystem& upload::FileSystemObject() const {
  if (!objFileSystem) throw Fail(hr::ObjectNotSet);
  return *objFileSystem;
}

std::int64_t upload::FindField(const Text& name) const {
  for (std::int64_t i = 0; i < lngFieldCount; ++i) {
    if (Slot(arrFieldNames, i) == name) return i;
  }
  return -1;
}

namespace text {

TextView TrimSpaces(TextView text) {
  std::size_t begin = text.find_first_not_of(u' ');
  if (begin == TextView::npos) return {};
  std::size_t end = text.find_last_not_of(u' ');
  return text.substr(begin, end - begin + 1);
}

void RemoveAll(Text& text, TextView what) {
  if (what.empty()) return;
  std::size_t at = text.find(what);
  if (at == Text::npos) return;
  Text out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != Text::npos) {
    out.append(text, from, at - from);
    from = at + what.size();
    at = text.find(what, from);
  }
  out.append(text, from, Text::npos);
  text.swap(out);
}

Text FromAscii(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

Text Decimal(std::int64_t value) { return FromAscii(std::to_string(value)); }

}  // namespace text

}  // namespace pallun
