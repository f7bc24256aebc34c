// The Windows platform layer: the page's ASP objects, the Scripting Runtime's
// FileSystemObject, Win32 file output, the system ANSI code page and locale.
#pragma once

#include <windows.h>

#include <memory>

#include "asp.h"
#include "platform/platform.h"
#include "platform/win32/com.h"

namespace pallun::win32 {

class Win32Platform final : public Platform {
 public:
  // `module` is the DLL that holds the component (for ModulePath).
  explicit Win32Platform(HMODULE module);
  ~Win32Platform() override;

  const AnsiCodePage& CodePage() const override;
  Text Lowercase(TextView text) const override;
  Text FormatNumber2(double value) const override;
  Text ModulePath() const override;
  std::int32_t CoerceToInt32(const Value& value) const override;
  Text Describe(std::uint32_t code) const override;
  std::shared_ptr<FileSystem> CreateFileSystem() override;
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override;
  // Files are written on the page's thread (inside the web server's own
  // threads, where the component starts none of its own).
  bool ConcurrentFileOutput() const override { return false; }

 private:
  HMODULE module_;
};

// The page's context as the core sees it, over the ASP objects: Request,
// Session and Server are read from the context and queried for IRequest,
// ISessionObject and IServer.
std::shared_ptr<ScriptingContext> WrapScriptingContext(IScriptingContext* context);

// Converts between automation VARIANTs and the core's values. A byte value
// becomes a one-dimensional VT_UI1 SAFEARRAY with lower bound 0.
Value ValueOf(const VARIANT& variant);
void ToVariant(const Value& value, VARIANT* out);

}  // namespace pallun::win32
