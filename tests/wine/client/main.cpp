// The client's entry point: loads PallunUP.dll by the path given as the one
// argument left after GoogleTest's own, then runs the tests in one
// single-threaded apartment, the kind an ASP page runs in.
//
//   pallun_wine_client.exe [gtest options] Z:\path\to\PallunUP.dll
#include <initguid.h>  // defines the IIDs and CLSIDs of the generated headers here

#include "com.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdio>

namespace client {

namespace {
Module g_module;
}

const Module& Dll() { return g_module; }

Com<_upload> NewUpload() {
  Com<IClassFactory> factory;
  Com<_upload> object;
  if (FAILED(Dll().GetClassObject(CLSID_upload, IID_IClassFactory, factory.put_void()))) return object;
  factory->CreateInstance(nullptr, IID__upload, object.put_void());
  return object;
}

std::wstring TakeErrorDescription() {
  Com<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
  Bstr description;
  info->GetDescription(description.put());
  return description.str();
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace client

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: pallun_wine_client [gtest options] PATH\\TO\\PallunUP.dll\n");
    return 2;
  }

  client::Module& m = client::g_module;
  m.path = argv[1];
  for (wchar_t& c : m.path) {
    if (c == L'/') c = L'\\';
  }
  m.handle = LoadLibraryW(m.path.c_str());
  if (!m.handle) {
    std::fprintf(stderr, "cannot load %ls (error %lu)\n", m.path.c_str(), GetLastError());
    return 2;
  }
  m.GetClassObject = reinterpret_cast<decltype(m.GetClassObject)>(
      reinterpret_cast<void*>(GetProcAddress(m.handle, "DllGetClassObject")));
  m.CanUnloadNow =
      reinterpret_cast<decltype(m.CanUnloadNow)>(reinterpret_cast<void*>(GetProcAddress(m.handle, "DllCanUnloadNow")));
  if (!m.GetClassObject || !m.CanUnloadNow) {
    std::fprintf(stderr, "%ls lacks DllGetClassObject or DllCanUnloadNow\n", m.path.c_str());
    return 2;
  }

  CoInitialize(nullptr);
  int result = RUN_ALL_TESTS();
  CoUninitialize();
  return result;
}
