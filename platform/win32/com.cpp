/*
 * Turns Win32 errors and HRESULTs into Failure objects. FailureOf keeps the HRESULT as its code
 * and takes its text from the thread's error object; FileFailureOf normalizes the code and, for an
 * Invoke exception, reads the EXCEPINFO instead. Both finish in Described, which chooses between
 * the callee's text and the runtime wording. GetErrorInfo also clears the thread's error object,
 * so it yields its text only once.
 */
#include "platform/win32/com.h"

#include "platform/descriptions.h"

namespace pallun::win32 {

std::uint32_t CodeOfWin32Error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return hr::FileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return hr::PathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_RESOLVE_FILENAME:
      return hr::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return hr::FileAlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return hr::DiskFull;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return hr::BadFileName;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return hr::OutOfMemory;
    default:
      return static_cast<std::uint32_t>(HRESULT_FROM_WIN32(error));
  }
}

std::uint32_t NormalizeCode(HRESULT hr) {
  auto code = static_cast<std::uint32_t>(hr);
  // Unwraps the Win32 error first: 0x80070005 carries 5, access denied, and becomes
  // PermissionDenied, 0x800A0046.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return CodeOfWin32Error(HRESULT_CODE(hr));
  if (hr == STG_E_FILENOTFOUND) return hr::FileNotFound;
  if (hr == STG_E_PATHNOTFOUND) return hr::PathNotFound;
  if (hr == STG_E_ACCESSDENIED) return hr::PermissionDenied;
  if (hr == STG_E_FILEALREADYEXISTS) return hr::FileAlreadyExists;
  if (hr == E_OUTOFMEMORY) return hr::OutOfMemory;
  return code;
}

Text DescribeForUser(std::uint32_t code) {
  // PRIMARYLANGID drops the regional part, so zh-CN and zh-TW both select Chinese.
  Language language = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::Chinese : Language::English;
  return DescribeCode(code, language);
}

namespace {
// The runtime's own wording for the codes it knows keeps messages in the
// system language whatever the callee set; other codes keep the callee's text.
// In a language of neither table the callee's text is the system's own.
Failure Described(std::uint32_t code, Text callee_text) {
  Text ours = DescribeForUser(code);
  LANGID language = PRIMARYLANGID(GetUserDefaultUILanguage());
  bool ours_in_system_language = language == LANG_CHINESE || language == LANG_ENGLISH;
  // Text equal to that of 0xFFFFFFFF is taken to mean the code has no wording of its own.
  if (!callee_text.empty() && (!ours_in_system_language || ours == DescribeForUser(0xFFFFFFFFu))) {
    return Failure(code, std::move(callee_text));
  }
  return Failure(code, std::move(ours));
}
}  // namespace

Failure FailureOf(HRESULT hr) {
  auto code = static_cast<std::uint32_t>(hr);
  Text description;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text))) description = FromBstr(text);
    SysFreeString(text);
    info->Release();
  }
  return Described(code, std::move(description));
}

// Frees the three strings in `info` on both paths without clearing the pointers, so they must be
// null or valid on entry and not be used afterwards.
Failure FileFailureOf(HRESULT hr, EXCEPINFO& info) {
  if (hr != DISP_E_EXCEPTION) {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    // Only the description is kept; the wording is chosen again because the normalized code may
    // have its own.
    Failure failure = FailureOf(hr);
    return Described(NormalizeCode(hr), failure.description());
  }
  // A callee may postpone filling the structure, so this has to run before any field is read.
  if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
  // The callee's error object, if it set one, is used up here.
  IErrorInfo* stale = nullptr;
  if (GetErrorInfo(0, &stale) == S_OK && stale) stale->Release();
  HRESULT code = info.scode;
  // A callee may set wCode instead of scode: 53 becomes 0x800A0035, FileNotFound.
  if (code == 0 && info.wCode != 0) code = static_cast<HRESULT>(hr::Base | info.wCode);
  // With neither set, E_FAIL keeps the failure from carrying the success code 0.
  if (code == 0) code = E_FAIL;
  Text description = FromBstr(info.bstrDescription);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  return Described(NormalizeCode(code), std::move(description));
}

}  // namespace pallun::win32
