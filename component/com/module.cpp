// The DLL's entry points: DllMain, the class object, DllCanUnloadNow and
// self-registration.
#include "component/com/module.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "component/com/progress_object.h"
#include "component/com/upload_object.h"

namespace pallun::com {

namespace {

HMODULE g_module = nullptr;
std::atomic<long> g_references{0};

constexpr wchar_t kProgId[] = L"Pallun.upload";
constexpr wchar_t kProgressProgId[] = L"Pallun.progress";

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring ModuleFileName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// A class object: makes new objects of its class and counts LockServer calls.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(HRESULT (*create)(REFIID riid, void** out)) : create_(create) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The class object lives as long as the module; references to it do not
  // keep the module loaded (only LockServer does).
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      AddModuleReference();
    } else {
      ReleaseModuleReference();
    }
    return S_OK;
  }

 private:
  HRESULT (*create_)(REFIID riid, void** out);
};

ClassFactory g_factory(&UploadObject::Create);
ClassFactory g_progress_factory(&ProgressObject::Create);

LSTATUS SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  LSTATUS status =
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status;
}

LSTATUS DeleteTree(HKEY root, const std::wstring& key) {
  LSTATUS status = RegDeleteTreeW(root, key.c_str());
  if (status == ERROR_SUCCESS) status = RegDeleteKeyW(root, key.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

HRESULT Register() {
  std::wstring path = ModuleFileName();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  LSTATUS status = ERROR_SUCCESS;
  const std::pair<const CLSID*, const wchar_t*> classes[] = {{&CLSID_upload, kProgId},
                                                             {&CLSID_progress, kProgressProgId}};
  for (const auto& [clsid, prog_id] : classes) {
    const std::wstring clsid_key = L"CLSID\\" + GuidText(*clsid);
    if (status == ERROR_SUCCESS) {
      status = SetValue(HKEY_CLASSES_ROOT, std::wstring(prog_id) + L"\\CLSID", nullptr, GuidText(*clsid));
    }
    if (status == ERROR_SUCCESS) status = SetValue(HKEY_CLASSES_ROOT, clsid_key + L"\\InprocServer32", nullptr, path);
    if (status == ERROR_SUCCESS) {
      status = SetValue(HKEY_CLASSES_ROOT, clsid_key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    }
    if (status == ERROR_SUCCESS) status = SetValue(HKEY_CLASSES_ROOT, clsid_key + L"\\ProgID", nullptr, prog_id);
    if (status == ERROR_SUCCESS) {
      status = SetValue(HKEY_CLASSES_ROOT, clsid_key + L"\\TypeLib", nullptr, GuidText(LIBID_Pallun));
    }
  }
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);

  // Registering the type library from the DLL's own resource also registers
  // _upload for the standard automation marshaller.
  ITypeLib* library = nullptr;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (SUCCEEDED(hr)) hr = RegisterTypeLib(library, const_cast<LPOLESTR>(path.c_str()), nullptr);
  if (library) library->Release();
  return hr;
}

// On 64-bit Windows a 32-bit and a 64-bit build of this DLL can be registered
// side by side. The class key (CLSID) lives in each build's own registry view,
// but the ProgID and the type library key are shared by both views, the type
// library holding one entry per system kind (win32, win64).
#ifdef _WIN64
constexpr SYSKIND kOwnSysKind = SYS_WIN64;
constexpr wchar_t kOwnSysKindName[] = L"win64";
constexpr wchar_t kOtherSysKindName[] = L"win32";
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr SYSKIND kOwnSysKind = SYS_WIN32;
constexpr wchar_t kOwnSysKindName[] = L"win32";
constexpr wchar_t kOtherSysKindName[] = L"win64";
// On 32-bit Windows there is no other view: the flag is ignored there, and the
// lookup finds this build's own class key, already removed.
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

HRESULT Unregister() {
  HRESULT result = S_OK;
  auto keep_first_failure = [&](LSTATUS status) {
    if (status != ERROR_SUCCESS && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
  };
  const std::wstring clsid_key = L"CLSID\\" + GuidText(CLSID_upload);
  const std::wstring progress_key = L"CLSID\\" + GuidText(CLSID_progress);
  keep_first_failure(DeleteTree(HKEY_CLASSES_ROOT, clsid_key));
  keep_first_failure(DeleteTree(HKEY_CLASSES_ROOT, progress_key));

  // The other build's entry keeps the type library, and with it the
  // interface's marshalling keys, registered; only this build's entry goes.
  const std::wstring library_key = L"TypeLib\\" + GuidText(LIBID_Pallun) + L"\\1.0\\0";
  if (KeyExists(HKEY_CLASSES_ROOT, library_key + L"\\" + kOtherSysKindName, 0)) {
    keep_first_failure(DeleteTree(HKEY_CLASSES_ROOT, library_key + L"\\" + kOwnSysKindName));
  } else {
    HRESULT hr = UnRegisterTypeLib(LIBID_Pallun, 1, 0, 0, kOwnSysKind);
    if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_LIBNOTREGISTERED &&
        hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && SUCCEEDED(result)) {
      result = hr;
    }
  }

  // The ProgID stays while the other build's class still answers to it.
  if (!KeyExists(HKEY_CLASSES_ROOT, clsid_key + L"\\InprocServer32", kOtherView)) {
    keep_first_failure(DeleteTree(HKEY_CLASSES_ROOT, kProgId));
  }
  if (!KeyExists(HKEY_CLASSES_ROOT, progress_key + L"\\InprocServer32", kOtherView)) {
    keep_first_failure(DeleteTree(HKEY_CLASSES_ROOT, kProgressProgId));
  }
  return result;
}

}  // namespace

HMODULE Module() { return g_module; }
void AddModuleReference() { g_references.fetch_add(1, std::memory_order_relaxed); }
void ReleaseModuleReference() { g_references.fetch_sub(1, std::memory_order_acq_rel); }

win32::Win32Platform& ThePlatform() {
  static win32::Win32Platform platform(g_module);
  return platform;
}

namespace {
// The type information of `iid` from the DLL's own TYPELIB resource, loaded
// once into `info` and kept for the life of the process; type information is
// safe to share between threads.
ITypeInfo* LoadTypeInfo(std::once_flag& once, ITypeInfo*& info, REFIID iid) noexcept {
  try {
    std::call_once(once, [&] {
      std::wstring path = ModuleFileName();
      ITypeLib* library = nullptr;
      if (!path.empty() && SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library)) && library) {
        library->GetTypeInfoOfGuid(iid, &info);
        library->Release();
      }
    });
  } catch (...) {
    return nullptr;  // out of memory: no type information this time
  }
  return info;
}
}  // namespace

ITypeInfo* UploadTypeInfo() noexcept {
  static std::once_flag once;
  static ITypeInfo* info = nullptr;
  return LoadTypeInfo(once, info, IID__upload);
}

ITypeInfo* ProgressTypeInfo() noexcept {
  static std::once_flag once;
  static ITypeInfo* info = nullptr;
  return LoadTypeInfo(once, info, IID__progress);
}

}  // namespace pallun::com

using namespace pallun::com;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() { return g_references.load(std::memory_order_acquire) == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualCLSID(clsid, CLSID_upload)) return g_factory.QueryInterface(riid, out);
  if (IsEqualCLSID(clsid, CLSID_progress)) return g_progress_factory.QueryInterface(riid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllRegisterServer() {
  try {
    return Register();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

STDAPI DllUnregisterServer() {
  try {
    return Unregister();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
