// The Windows platform layer: the page's ASP objects, the Scripting Runtime's
// FileSystemObject, Win32 file output, the system ANSI code page and locale.
#pragma once

#include <windows.h>

#include <memory>

#include "asp.h"
#include "platform/platform.h"
#include "platform/win32/com.h"
#include "platform/win32/progress.h"

namespace pallun::win32 {

// The most one BinaryRead of GetInfo asks for.
constexpr std::int32_t kPieceBytes = 256 * 1024;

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
  std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) override;
  std::shared_ptr<Spool> CreateSpool() override;
  // Files are written on the page's thread: a thread of the component's own
  // would not carry the page's impersonation token under IIS, so a file
  // would be created as the pool's identity instead of the visitor's.
  bool ConcurrentFileOutput() const override { return false; }

 private:
  // Creates the file as WriteNewFile does (its refusals, CREATE_NEW unless
  // `replace`), open for reading and writing and shared with nobody;
  // `created` tells whether nothing was at the path before.
  HANDLE OpenNewFile(const Text& path, bool replace, bool& created);

  HMODULE module_;
};

// The page's context as the core sees it, over the ASP objects: Request,
// Session and Server are read from the context and queried for IRequest,
// ISessionObject and IServer. With `progress`, GetInfo's reads are
// published under the progress identifier of the request's query string
// (the key "progressid"), when it names one.
std::shared_ptr<ScriptingContext> WrapScriptingContext(IScriptingContext* context,
                                                       std::shared_ptr<UploadProgress> progress = nullptr);

// The key of the query string that names an upload's progress identifier.
inline constexpr char16_t kProgressKey[] = u"progressid";

// Converts between automation VARIANTs and the core's values. A byte value
// becomes a one-dimensional VT_UI1 SAFEARRAY with lower bound 0.
Value ValueOf(const VARIANT& variant);
void ToVariant(const Value& value, VARIANT* out);

}  // namespace pallun::win32
