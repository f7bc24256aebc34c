// The DLL's exports: class object, unloading, and registration of the class
// PallunTest.Context with both type libraries this DLL carries (its own and,
// as TYPELIB 2, the stand-in ASP library, so that the component's references
// to IScriptingContext resolve in the test prefix).
// windows.h first: oleauto.h needs its definitions.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <string>

#include "PallunTestContext.h"

namespace pallun_test {
extern HINSTANCE g_module;
extern LONG g_live;
HRESULT GetFactory(REFCLSID clsid, REFIID iid, void** out);
}  // namespace pallun_test

namespace {

constexpr const wchar_t* kProgId = L"PallunTest.Context";

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring ModulePath() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(pallun_test::g_module, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

// Sets the value `name` (empty: the default value) of HKCR\key to `data`.
HRESULT SetClassValue(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
  HKEY handle = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// Registers the type library at `path` (a file, or file\N for its TYPELIB N)
// under exactly that path. LoadTypeLibEx(REGKIND_REGISTER) would do, but Wine
// registers the file without the \N, which then names TYPELIB 1.
HRESULT RegisterLibrary(const std::wstring& path) {
  ITypeLib* library = nullptr;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(library, const_cast<LPOLESTR>(path.c_str()), nullptr);
  library->Release();
  return hr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    pallun_test::g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) { return pallun_test::GetFactory(clsid, iid, out); }

STDAPI DllCanUnloadNow() { return pallun_test::g_live == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
  const std::wstring path = ModulePath();
  const std::wstring clsid = L"CLSID\\" + GuidText(CLSID_Context);
  HRESULT hr;
  if (FAILED(hr = SetClassValue(clsid, nullptr, L"Stand-in page context of the Wine tests"))) return hr;
  if (FAILED(hr = SetClassValue(clsid + L"\\InprocServer32", nullptr, path))) return hr;
  if (FAILED(hr = SetClassValue(clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"))) return hr;
  if (FAILED(hr = SetClassValue(clsid + L"\\ProgID", nullptr, kProgId))) return hr;
  if (FAILED(hr = SetClassValue(clsid + L"\\TypeLib", nullptr, GuidText(LIBID_PallunTest)))) return hr;
  if (FAILED(hr = SetClassValue(kProgId, nullptr, L"Stand-in page context of the Wine tests"))) return hr;
  if (FAILED(hr = SetClassValue(std::wstring(kProgId) + L"\\CLSID", nullptr, GuidText(CLSID_Context)))) return hr;
  // The ASP library first: our own library refers to it.
  if (FAILED(hr = RegisterLibrary(path + L"\\2"))) return hr;
  return RegisterLibrary(path);
}

STDAPI DllUnregisterServer() {
#ifdef _WIN64
  constexpr SYSKIND kSysKind = SYS_WIN64;
#else
  constexpr SYSKIND kSysKind = SYS_WIN32;
#endif
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidText(CLSID_Context)).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  UnRegisterTypeLib(LIBID_PallunTest, 1, 0, LOCALE_NEUTRAL, kSysKind);
  UnRegisterTypeLib(LIBID_ASPTypeLibrary, 2, 0, LOCALE_NEUTRAL, kSysKind);
  return S_OK;
}
