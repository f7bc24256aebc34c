// The DLL as a COM server: its class object, its unload contract, and what
// its file holds (exports, imports, version information, type library).
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "com.h"

namespace client {
namespace {

// The FileSystemObject's class: registered in every prefix, not ours.
constexpr CLSID kForeignClsid = {0x0D43FE01, 0xF093, 0x11CF, {0x89, 0x40, 0x00, 0xA0, 0xC9, 0x05, 0x42, 0x28}};

// Asks the DLL for the upload class object anew on each call. A failure is recorded but does not
// stop the test, and the returned pointer is then empty.
Com<IClassFactory> Factory() {
  Com<IClassFactory> factory;
  EXPECT_EQ(Dll().GetClassObject(CLSID_upload, IID_IClassFactory, factory.put_void()), S_OK);
  return factory;
}

TEST(Server, ClassObjectIsOnlyForTheUploadClass) {
  // Starts non-null, so the null check below proves that the DLL clears the output when it refuses
  // a class.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(Dll().GetClassObject(kForeignClsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // An interface id is not a class id, even when it belongs to the same component.
  EXPECT_EQ(Dll().GetClassObject(IID__upload, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);

  Com<IUnknown> unknown;
  ASSERT_EQ(Dll().GetClassObject(CLSID_upload, IID_IUnknown, unknown.put_void()), S_OK);
  Com<IClassFactory> factory;
  ASSERT_EQ(unknown.As(factory), S_OK);

  // Every interface the object has is reachable from the factory, and is the
  // same object; aggregation is refused.
  Com<IUnknown> object;
  // IID_IUnknown is the one interface COM lets an aggregating caller ask for, so the refusal can
  // only be about the outer object.
  EXPECT_EQ(factory->CreateInstance(unknown.get(), IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(object);
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID__upload}) {
    Com<IUnknown> created;
    ASSERT_EQ(factory->CreateInstance(nullptr, *iid, created.put_void()), S_OK);
    // COM identity: asking for IUnknown must give the same pointer whichever interface the
    // question goes through, so the pointers reached from the created interface and from _upload
    // are compared.
    Com<IUnknown> identity;
    ASSERT_EQ(created.As(identity), S_OK);
    Com<_upload> typed;
    ASSERT_EQ(created.As(typed), S_OK);
    Com<IUnknown> again;
    ASSERT_EQ(typed.As(again), S_OK);
    EXPECT_EQ(identity.get(), again.get());
  }
  Com<IUnknown> created;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID__upload, created.put_void()), S_OK);
  Com<IClassFactory> not_a_factory;
  EXPECT_EQ(created.As(not_a_factory), E_NOINTERFACE);
  EXPECT_FALSE(not_a_factory);
}

// The counts belong to the module, not to this test, so the first check also needs every earlier
// test in the process to have released its objects and locks.
TEST(Server, CanUnloadOnlyWithoutObjectsOrLocks) {
  EXPECT_EQ(Dll().CanUnloadNow(), S_OK);

  // A lock holds the module even after the factory itself is released.
  Factory()->LockServer(TRUE);
  EXPECT_EQ(Dll().CanUnloadNow(), S_FALSE);
  // The unlock comes through a separate Factory() call, so the lock has to be counted for the
  // module and not tied to the pointer that took it.
  Factory()->LockServer(FALSE);
  EXPECT_EQ(Dll().CanUnloadNow(), S_OK);

  // So does every live object, until the last one goes.
  Com<_upload> first = NewUpload();
  Com<_upload> second = NewUpload();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Dll().CanUnloadNow(), S_FALSE);
  Com<IDispatch> extra;
  // A second reference to the first object, through another interface: first.Reset() leaves that
  // object alive, and it goes only with extra.Reset(). From then on second alone holds the module.
  ASSERT_EQ(first.As(extra), S_OK);
  first.Reset();
  EXPECT_EQ(Dll().CanUnloadNow(), S_FALSE);
  extra.Reset();
  EXPECT_EQ(Dll().CanUnloadNow(), S_FALSE);
  second.Reset();
  EXPECT_EQ(Dll().CanUnloadNow(), S_OK);
}

TEST(Server, ObjectsAreIndependentAndKnowTheirModule) {
  Com<_upload> a = NewUpload(), b = NewUpload();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->put_UpTo(Bstr(L"").get()), S_OK);  // records "no path given" in a's log only
  Bstr a_errors, b_errors;
  ASSERT_EQ(a->Errors(a_errors.put()), S_OK);
  ASSERT_EQ(b->Errors(b_errors.put()), S_OK);
  EXPECT_NE(a_errors.str(), L"");
  EXPECT_EQ(b_errors.str(), L"");

  // AppPath is the folder the DLL was loaded from.
  wchar_t module[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(Dll().handle, module, MAX_PATH), 0u);
  std::wstring folder = module;
  // Cuts the file name and the backslash before it: C:\dir\PallunUP.dll becomes C:\dir, so AppPath
  // is expected without a trailing backslash.
  folder.resize(folder.find_last_of(L'\\'));
  Bstr app_path;
  ASSERT_EQ(a->get_AppPath(app_path.put()), S_OK);
  // Compared without regard to case, as Windows paths may differ in case and still name the same
  // folder.
  EXPECT_EQ(CompareStringOrdinal(app_path.get(), -1, folder.c_str(), -1, TRUE), CSTR_EQUAL)
      << Narrow(app_path.str()) << " vs " << Narrow(folder);
}

// ---------------------------------------------------------------------------
// The module image.

// The headers of the client's own kind (PE32 in the 32-bit client, PE32+ in
// the 64-bit one): a DLL loads only into a process of its own architecture.
const IMAGE_NT_HEADERS* NtHeaders() {
  // A loaded module's handle is the address its image is mapped at, so the headers can be read
  // straight from memory.
  auto base = reinterpret_cast<const BYTE*>(Dll().handle);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// Turns an offset from the image base into a pointer. Plain addition is enough because the loader
// has already mapped the sections to their relative addresses; in the raw file, offsets would need
// translating section by section.
template <class T>
const T* AtRva(DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(Dll().handle) + rva);
}

TEST(Module, ExportsTheFourEntryPointsByNameAndOrdinal) {
  const IMAGE_DATA_DIRECTORY& dir = NtHeaders()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  auto exports = AtRva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  EXPECT_STREQ(AtRva<char>(exports->Name), "PallunUP.dll");

  std::map<std::string, DWORD> by_name;
  auto names = AtRva<DWORD>(exports->AddressOfNames);
  auto indices = AtRva<WORD>(exports->AddressOfNameOrdinals);
  // Names and indices are parallel arrays. An index counts from 0 in the function table, and Base
  // turns it into the ordinal: with a Base of 1, index 2 is ordinal 3.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) by_name[AtRva<char>(names[i])] = exports->Base + indices[i];
  const std::map<std::string, DWORD> expected = {
      {"DllCanUnloadNow", 1}, {"DllGetClassObject", 2}, {"DllRegisterServer", 3}, {"DllUnregisterServer", 4}};
  EXPECT_EQ(by_name, expected);
  // The map above sees only named exports; this count rules out a further one exported by ordinal
  // alone.
  EXPECT_EQ(exports->NumberOfFunctions, 4u);
  for (const auto& [name, ordinal] : expected) {
    // Both lookups must reach the same address. MAKEINTRESOURCEA packs the ordinal into the name
    // argument, which is how GetProcAddress tells it from a string.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(Dll().handle, name.c_str())),
              reinterpret_cast<void*>(GetProcAddress(Dll().handle, MAKEINTRESOURCEA(ordinal))))
        << name;
  }
}

// Import tables spell DLL names in varying case, so names are lowered before they are compared.
// The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The C++ runtime is linked in: every DLL the module imports is one the
// system itself carries.
TEST(Module, ImportsOnlySystemDlls) {
  // Checked before the directories are read, because their offset in the header differs between
  // PE32 and PE32+.
  ASSERT_EQ(NtHeaders()->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
  const IMAGE_OPTIONAL_HEADER& header = NtHeaders()->OptionalHeader;
  // Delay-loaded DLLs are listed in a directory of their own, which the loop below does not walk,
  // so there must be none.
  EXPECT_EQ(header.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress, 0u);
  const IMAGE_DATA_DIRECTORY& dir = header.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);

  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::set<std::string> imported;
  // The descriptor array carries no count; an entry with a zero Name ends it.
  for (auto d = AtRva<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d->Name != 0; ++d) {
    const std::string name = Lower(AtRva<char>(d->Name));
    imported.insert(name);
    EXPECT_EQ(name.find("libstdc++"), std::string::npos);
    EXPECT_EQ(name.find("libgcc"), std::string::npos);
    EXPECT_EQ(name.find("winpthread"), std::string::npos);
    const std::wstring in_system = std::wstring(system) + L"\\" + std::wstring(name.begin(), name.end());
    EXPECT_NE(GetFileAttributesW(in_system.c_str()), INVALID_FILE_ATTRIBUTES) << name << " is not a system DLL";
  }
  for (const char* needed : {"ole32.dll", "oleaut32.dll", "kernel32.dll"}) EXPECT_EQ(imported.count(needed), 1u);
}

// Reads one string from the block for language 0804 and code page 04b0. A missing string and an
// empty one both come back as empty text; a caller that must tell them apart passes present.
std::wstring VersionString(const std::vector<BYTE>& info, const std::wstring& name, bool* present = nullptr) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\080404b0\\" + name;
  const bool found = VerQueryValueW(info.data(), path.c_str(), &value, &length);
  if (present) *present = found;
  if (!found || length == 0) return {};
  // For strings the length is in characters and can include the terminating null, which is
  // stripped so that the text compares equal to a plain literal.
  std::wstring text(static_cast<const wchar_t*>(value), length);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

TEST(Module, VersionInformation) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(Dll().path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(Dll().path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer returned leads into info, so the buffer must outlive every use of it.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  // The high word is 0 and the low word 0x83, which is 8 * 16 + 3 = 131.
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000083u);  // 0.131
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000083u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  // One translation: Chinese (PRC), Unicode.
  WORD* translations = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length));
  // Here the length is in bytes: one pair of 16-bit words, language then code page. A second
  // translation would make it 8.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translations[0], 0x0804);
  EXPECT_EQ(translations[1], 0x04b0);

  const std::map<std::wstring, std::wstring> expected = {
      {L"FileVersion", L"1.00.0131"},
      {L"ProductVersion", L"1.00.0131"},
      {L"FileDescription", L"1.001"},
      {L"ProductName", L"PallunUP V1.0"},
      {L"InternalName", L"PallunUP"},
      {L"OriginalFilename", L"PallunUP.dll"},
      {L"Comments", L"此组件可以帮助您轻松上传文件，并且支持动态定义上传的目录。"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(VersionString(info, name), value) << Narrow(name);
  }
  bool self_register = false;
  // The value itself is empty, so only the present flag shows that the entry exists.
  EXPECT_EQ(VersionString(info, L"OLESelfRegister", &self_register), L"");
  EXPECT_TRUE(self_register) << "OLESelfRegister is missing";
}

TEST(Module, HoldsItsTypeLibraryAsResourceOne) {
  // Id 1 matters because a type library loaded by the bare DLL path, with no resource number after
  // it, comes from the first TYPELIB resource.
  EXPECT_NE(FindResourceW(Dll().handle, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
}

}  // namespace
}  // namespace client
