// Pallun.progress as a client sees it: its class object, its entry in the
// type library (a dual automation interface of its own) and its dispatch
// part, which reads an identifier no upload published as zeros.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "dispatch.h"

namespace client {
namespace {

// One expected row per member of the progress interface. The type library test compares each row
// with the declared function at the same position, and the dispatch test looks up each name and
// reads the property rows by id, so a changed member needs only its row changed here for both
// tests.
struct ProgressMember {
  // Matched exactly against the type library, and in lower case through GetIDsOfNames.
  const wchar_t* name;
  DISPID id;
  // Also tells the dispatch test which rows are properties it can read; Read, the INVOKE_FUNC row,
  // is skipped there.
  INVOKEKIND kind;
  VARTYPE type;  // the result's (VT_EMPTY: none)
};

// The interface in vtable order, as pallun.idl declares it.
const ProgressMember kMembers[] = {
    {L"Read", 1, INVOKE_FUNC, VT_EMPTY},
    {L"BytesRead", 2, INVOKE_PROPERTYGET, VT_I4},
    {L"TotalBytes", 3, INVOKE_PROPERTYGET, VT_I4},
    {L"Percent", 4, INVOKE_PROPERTYGET, VT_I4},
    {L"BytesPerSecond", 5, INVOKE_PROPERTYGET, VT_R8},
    {L"SecondsLeft", 6, INVOKE_PROPERTYGET, VT_I4},
    {L"FileName", 7, INVOKE_PROPERTYGET, VT_BSTR},
    {L"Done", 8, INVOKE_PROPERTYGET, VT_BOOL},
    {L"Failed", 9, INVOKE_PROPERTYGET, VT_BOOL},
};

// Creates the object through the DLL's own class factory, so no registration is needed. A failure
// at either step shows as an empty pointer, not as a test failure, which is why callers check the
// result first. The _progress pointer fits a Com<IDispatch> because a dual interface derives from
// IDispatch.
Com<IDispatch> NewProgress() {
  Com<IClassFactory> factory;
  if (Dll().GetClassObject(CLSID_progress, IID_IClassFactory, factory.put_void()) != S_OK) return {};
  Com<IDispatch> object;
  factory->CreateInstance(nullptr, IID__progress, object.put_void());
  return object;
}

TEST(Server, ProgressClassObjectMakesProgressObjects) {
  Com<IClassFactory> factory;
  ASSERT_EQ(Dll().GetClassObject(CLSID_progress, IID_IClassFactory, factory.put_void()), S_OK);
  Com<IUnknown> object;
  // The factory stands in as the outer object; any non-null outer asks for aggregation.
  EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID__progress}) {
    Com<IUnknown> created;
    ASSERT_EQ(factory->CreateInstance(nullptr, *iid, created.put_void()), S_OK);
    Com<_progress> typed;
    EXPECT_EQ(created.As(typed), S_OK);
    Com<_upload> upload;
    // Both classes live in one DLL, so this shows that a progress object is not an upload object
    // under another class id.
    EXPECT_EQ(created->QueryInterface(IID__upload, upload.put_void()), E_NOINTERFACE);
  }
  // Live objects keep the module loaded.
  Com<IDispatch> live = NewProgress();
  ASSERT_TRUE(live);
  EXPECT_EQ(Dll().CanUnloadNow(), S_FALSE);
}

TEST(ProgressTypeLibrary, ClassAndItsDualInterface) {
  Com<ITypeLib> lib;
  // REGKIND_NONE reads the library from the DLL without writing to the registry.
  ASSERT_EQ(LoadTypeLibEx(Dll().path.c_str(), REGKIND_NONE, lib.put()), S_OK);
  Com<ITypeInfo> coclass;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_progress, coclass.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(attr->cImplTypes, 1);
  coclass->ReleaseTypeAttr(attr);
  Bstr name;
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(name.str(), L"progress");
  HREFTYPE ref = 0;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  Com<ITypeInfo> dispatch;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, dispatch.put()), S_OK);
  ASSERT_EQ(dispatch->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID__progress);
  // A dual interface is described twice: the coclass refers to the dispatch half, and the vtable
  // half is reached from there.
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  const WORD dual_flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE;
  EXPECT_EQ(attr->wTypeFlags & dual_flags, dual_flags);
  dispatch->ReleaseTypeAttr(attr);

  HREFTYPE vtable_ref = 0;
  // Index -1 is the special value that asks a dual dispatch description for its vtable half.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(-1, &vtable_ref), S_OK);
  Com<ITypeInfo> vtable;
  ASSERT_EQ(dispatch->GetRefTypeInfo(vtable_ref, vtable.put()), S_OK);
  ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
  ASSERT_EQ(attr->cFuncs, static_cast<WORD>(std::size(kMembers)));
  // Seven slots come before the interface's own: three of IUnknown and four of IDispatch. With
  // nine members that is 16 slots, 128 bytes in a 64-bit client and 64 in a 32-bit one.
  EXPECT_EQ(attr->cbSizeVft, (7 + std::size(kMembers)) * sizeof(void*));
  vtable->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < std::size(kMembers); ++i) {
    const ProgressMember& m = kMembers[i];
    SCOPED_TRACE(Narrow(m.name));
    FUNCDESC* f = nullptr;
    ASSERT_EQ(vtable->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(f->memid, m.id);
    EXPECT_EQ(f->invkind, m.kind);
    // The byte offset of the slot: BytesRead, at i = 1, is slot 8, so 64 with 8-byte pointers and
    // 32 with 4-byte ones.
    EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    if (m.type == VT_EMPTY) {
      // Read takes the identifier as text.
      ASSERT_EQ(f->cParams, 1);
      EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_BSTR);
    } else {
      ASSERT_EQ(f->cParams, 1);
      // A getter returns an HRESULT in the vtable, so its value travels through one pointer
      // parameter marked as the return value.
      EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_PTR);
      EXPECT_EQ(f->lprgelemdescParam[0].tdesc.lptdesc->vt, m.type);
      EXPECT_TRUE(f->lprgelemdescParam[0].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
    }
    // The first name is the member's and a second would be a parameter's. GetNames hands over
    // ownership of each string, so all that were filled in are freed.
    BSTR names[2] = {};
    UINT count = 0;
    ASSERT_EQ(vtable->GetNames(m.id, names, 2, &count), S_OK);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(std::wstring(names[0]), m.name);
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    vtable->ReleaseFuncDesc(f);
  }
}

TEST(Dispatch, ProgressOfAnUnknownIdentifierIsZerosNeverAFailure) {
  Com<IDispatch> object = NewProgress();
  ASSERT_TRUE(object);
  for (const ProgressMember& m : kMembers) {
    std::wstring lower = m.name;
    // Script languages such as VBScript ignore case, so the lower-case spelling must find the same
    // id.
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    LPOLESTR names[] = {lower.data()};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(m.name);
    EXPECT_EQ(id, m.id) << Narrow(m.name);
  }
  // An unpublished name, one with a space, an empty one and one of 34 digits: each must read as
  // zeros, with no error from Read.
  for (const wchar_t* ident : {L"never-published-here", L"a b", L"", L"0123456789012345678901234567890123"}) {
    SCOPED_TRACE(Narrow(ident));
    Var arg = Var::Str(ident);
    EXPECT_EQ(Invoke(object.get(), 1, kMethod, {&arg}).hr, S_OK);
    for (const ProgressMember& m : kMembers) {
      if (m.kind != INVOKE_PROPERTYGET) continue;
      Call got = Invoke(object.get(), m.id, kGet);
      ASSERT_EQ(got.hr, S_OK) << Narrow(m.name);
      // The type is asserted before the switch, since reading a VARIANT's value through the wrong
      // union member would be meaningless.
      ASSERT_EQ(V_VT(&got.result), m.type) << Narrow(m.name);
      switch (m.type) {
        case VT_I4:
          EXPECT_EQ(V_I4(&got.result), 0) << Narrow(m.name);
          break;
        case VT_R8:
          EXPECT_EQ(V_R8(&got.result), 0.0) << Narrow(m.name);
          break;
        case VT_BSTR:
          // SysStringLen gives 0 for a null BSTR as well as an empty one, so either form passes.
          EXPECT_EQ(SysStringLen(V_BSTR(&got.result)), 0u) << Narrow(m.name);
          break;
        default:
          EXPECT_EQ(V_BOOL(&got.result), VARIANT_FALSE) << Narrow(m.name);
          break;
      }
    }
  }
  // The properties are read-only, and Read takes its one argument.
  Var value = Var::I4(5);
  // Only failure is required here, not a particular code.
  EXPECT_NE(Invoke(object.get(), 2, kPut, {&value}).hr, S_OK);
  EXPECT_EQ(Invoke(object.get(), 1, kMethod).hr, DISP_E_BADPARAMCOUNT);
}

}  // namespace
}  // namespace client
