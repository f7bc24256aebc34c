// The type library embedded in the DLL, read the way script engines and
// development tools read it.
#include <gtest/gtest.h>

#include <string>

#include "com.h"
#include "members.h"

namespace client {
namespace {

// {00020430-0000-0000-C000-000000000046}: OLE Automation (stdole2).
constexpr GUID kStdOle = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {D97A6DA0-A85C-11CF-83AE-00A0C90C2BD8}: the ASP type library.
constexpr GUID kAspLibrary = {0xD97A6DA0, 0xA85C, 0x11CF, {0x83, 0xAE, 0x00, 0xA0, 0xC9, 0x0C, 0x2B, 0xD8}};

std::string Guid(const GUID& g) {
  wchar_t text[40];
  StringFromGUID2(g, text, 40);
  return Narrow(text);
}

struct Attr {
  Com<ITypeInfo> info;
  TYPEATTR* attr = nullptr;
  explicit Attr(Com<ITypeInfo> i) : info(std::move(i)) {
    if (info) info->GetTypeAttr(&attr);
  }
  ~Attr() {
    if (attr) info->ReleaseTypeAttr(attr);
  }
  TYPEATTR* operator->() const { return attr; }
};

struct Func {
  ITypeInfo* info;
  FUNCDESC* desc = nullptr;
  Func(ITypeInfo* i, UINT index) : info(i) { info->GetFuncDesc(index, &desc); }
  ~Func() {
    if (desc) info->ReleaseFuncDesc(desc);
  }
  FUNCDESC* operator->() const { return desc; }
};

struct LibRef {
  GUID guid{};
  WORD major = 0, minor = 0;
};

// The library that holds a type info, by identity and version.
LibRef ContainingLibrary(ITypeInfo* info) {
  LibRef ref;
  Com<ITypeLib> lib;
  UINT index = 0;
  TLIBATTR* attr = nullptr;
  if (SUCCEEDED(info->GetContainingTypeLib(lib.put(), &index)) && SUCCEEDED(lib->GetLibAttr(&attr))) {
    ref = {attr->guid, attr->wMajorVerNum, attr->wMinorVerNum};
    lib->ReleaseTLibAttr(attr);
  }
  return ref;
}

std::wstring Name(ITypeInfo* info) {
  Bstr name;
  info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
  return name.str();
}

// A type as the IDL spells it; user-defined types by the name of the type they refer to.
std::wstring TypeName(const TYPEDESC& t, ITypeInfo* context) {
  switch (t.vt) {
    case VT_PTR:
      return TypeName(*t.lptdesc, context) + L"*";
    case VT_BSTR:
      return L"BSTR";
    case VT_I4:
      return L"long";
    case VT_BOOL:
      return L"VARIANT_BOOL";
    case VT_VARIANT:
      return L"VARIANT";
    case VT_HRESULT:
      return L"HRESULT";
    case VT_VOID:
      return L"void";
    case VT_USERDEFINED: {
      Com<ITypeInfo> ref;
      if (FAILED(context->GetRefTypeInfo(t.hreftype, ref.put()))) return L"<unresolved>";
      return Name(ref.get());
    }
    default:
      return L"<vt " + std::to_wstring(t.vt) + L">";
  }
}

INVOKEKIND InvokeKind(Kind kind) {
  switch (kind) {
    case Kind::PutOnly:
      return INVOKE_PROPERTYPUT;
    case Kind::GetOnly:
      return INVOKE_PROPERTYGET;
    default:
      return INVOKE_FUNC;
  }
}

class TypeLibrary : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadTypeLibEx(Dll().path.c_str(), REGKIND_NONE, lib.put()), S_OK);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID__upload, dispatch.put()), S_OK);
    HREFTYPE vtable_ref = 0;
    ASSERT_EQ(dispatch->GetRefTypeOfImplType(-1, &vtable_ref), S_OK) << "_upload is not dual";
    ASSERT_EQ(dispatch->GetRefTypeInfo(vtable_ref, vtable.put()), S_OK);
  }
  Com<ITypeLib> lib;
  Com<ITypeInfo> dispatch;  // the dispatch view of _upload
  Com<ITypeInfo> vtable;    // its interface (vtable) view
};

TEST_F(TypeLibrary, LibraryAttributes) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_Pallun) << Guid(attr->guid);
  EXPECT_EQ(attr->lcid, 0u);
  // Built for the DLL's own system kind: member offsets and sizes follow it.
#ifdef _WIN64
  EXPECT_EQ(attr->syskind, SYS_WIN64);
#else
  EXPECT_EQ(attr->syskind, SYS_WIN32);
#endif
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  lib->ReleaseTLibAttr(attr);

  // Four types of its own (upload and _upload, progress and _progress);
  // what it uses from ASP and stdole2 it refers to.
  EXPECT_EQ(lib->GetTypeInfoCount(), 4u);

  // No help file, help context or help strings anywhere.
  for (INT index = -1; index < static_cast<INT>(lib->GetTypeInfoCount()); ++index) {
    Bstr name, doc, help_file;
    DWORD context = 1;
    ASSERT_EQ(lib->GetDocumentation(index, name.put(), doc.put(), &context, help_file.put()), S_OK);
    if (index == -1) {
      EXPECT_EQ(name.str(), L"Pallun");
    }
    EXPECT_EQ(doc.str(), L"") << Narrow(name.str());
    EXPECT_EQ(help_file.str(), L"") << Narrow(name.str());
    EXPECT_EQ(context, 0u) << Narrow(name.str());
  }
  for (const Member& m : Members()) {
    Bstr doc, help_file;
    DWORD context = 1;
    ASSERT_EQ(vtable->GetDocumentation(m.id, nullptr, doc.put(), &context, help_file.put()), S_OK);
    EXPECT_EQ(doc.str(), L"") << Narrow(m.name);
    EXPECT_EQ(context, 0u) << Narrow(m.name);
  }
}

TEST_F(TypeLibrary, UploadClass) {
  Com<ITypeInfo> info;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_upload, info.put()), S_OK);
  Attr attr(info);
  EXPECT_EQ(Name(info.get()), L"upload");
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_FALSE(attr->wTypeFlags & (TYPEFLAG_FHIDDEN | TYPEFLAG_FCONTROL | TYPEFLAG_FAPPOBJECT));
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);

  // One interface, the default one, and no event (source) interface.
  ASSERT_EQ(attr->cImplTypes, 1);
  INT flags = -1;
  ASSERT_EQ(info->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  HREFTYPE ref = 0;
  ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
  Com<ITypeInfo> default_interface;
  ASSERT_EQ(info->GetRefTypeInfo(ref, default_interface.put()), S_OK);
  Attr interface_attr(default_interface);
  EXPECT_EQ(interface_attr->guid, IID__upload);
}

TEST_F(TypeLibrary, UploadInterfaceIsADualAutomationInterface) {
  Attr disp(dispatch);
  EXPECT_EQ(Name(dispatch.get()), L"_upload");
  EXPECT_EQ(disp->typekind, TKIND_DISPATCH);
  EXPECT_EQ(disp->wMajorVerNum, 1);
  EXPECT_EQ(disp->wMinorVerNum, 0);
  const WORD dual_flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE;
  EXPECT_EQ(disp->wTypeFlags & dual_flags, dual_flags);

  Attr iface(vtable);
  EXPECT_EQ(iface->typekind, TKIND_INTERFACE);
  EXPECT_EQ(iface->guid, IID__upload);
  // Dispatchable follows from deriving from IDispatch; the rest are the declared flags.
  EXPECT_EQ(iface->wTypeFlags & ~TYPEFLAG_FDISPATCHABLE,
            TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION);
  EXPECT_EQ(iface->cbSizeVft, (7 + Members().size()) * sizeof(void*));

  // It derives from stdole2's IDispatch.
  ASSERT_EQ(iface->cImplTypes, 1);
  HREFTYPE base_ref = 0;
  ASSERT_EQ(vtable->GetRefTypeOfImplType(0, &base_ref), S_OK);
  Com<ITypeInfo> base;
  ASSERT_EQ(vtable->GetRefTypeInfo(base_ref, base.put()), S_OK);
  EXPECT_EQ(Name(base.get()), L"IDispatch");
  const LibRef stdole = ContainingLibrary(base.get());
  EXPECT_EQ(stdole.guid, kStdOle) << Guid(stdole.guid);
  EXPECT_EQ(stdole.major, 2);
  EXPECT_EQ(stdole.minor, 0);
}

// Every member in vtable order: identifier, kind, parameter names, types and
// flags, and no default values.
TEST_F(TypeLibrary, MembersInVtableOrder) {
  Attr iface(vtable);
  ASSERT_EQ(iface->cFuncs, static_cast<WORD>(Members().size()));
  for (UINT i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(Narrow(m.name));
    Func f(vtable.get(), i);
    ASSERT_NE(f.desc, nullptr);
    EXPECT_EQ(f->memid, m.id);
    EXPECT_EQ(f->invkind, InvokeKind(m.kind));
    EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(f->callconv, CC_STDCALL);
    EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    EXPECT_EQ(TypeName(f->elemdescFunc.tdesc, vtable.get()), L"HRESULT");

    const size_t declared = m.params.size() + (m.result ? 1 : 0);
    ASSERT_EQ(f->cParams, static_cast<SHORT>(declared));
    BSTR names[8] = {};
    UINT count = 0;
    ASSERT_EQ(vtable->GetNames(m.id, names, 8, &count), S_OK);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(std::wstring(names[0]), m.name);
    for (UINT p = 0; p < declared; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      const bool retval = p == m.params.size();
      const std::wstring type = retval ? std::wstring(m.result) + L"*" : m.params[p].type;
      const USHORT flags = retval ? USHORT(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL) : m.params[p].flags;
      EXPECT_EQ(TypeName(e.tdesc, vtable.get()), type) << "parameter " << p;
      EXPECT_EQ(e.paramdesc.wParamFlags, flags) << "parameter " << p;
      // A put's value parameter has no name of its own in the names list.
      if (!retval && m.kind != Kind::PutOnly && p + 1 < count) {
        EXPECT_EQ(std::wstring(names[p + 1]), m.params[p].name) << "parameter " << p;
      }
    }
    if (m.kind != Kind::PutOnly) {
      EXPECT_GE(count, 1 + m.params.size());
    }
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
  }
}

// The dispatch view lists IDispatch's own members first, then ours in the
// same order, with the result taken out of the parameter list.
TEST_F(TypeLibrary, DispatchViewMembers) {
  Attr disp(dispatch);
  ASSERT_EQ(disp->cFuncs, static_cast<WORD>(7 + Members().size()));
  for (UINT i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(Narrow(m.name));
    Func f(dispatch.get(), 7 + i);
    ASSERT_NE(f.desc, nullptr);
    EXPECT_EQ(f->memid, m.id);
    EXPECT_EQ(f->invkind, InvokeKind(m.kind));
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    ASSERT_EQ(f->cParams, static_cast<SHORT>(m.params.size()));
    for (UINT p = 0; p < m.params.size(); ++p) {
      EXPECT_FALSE(f->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) << "parameter " << p;
    }
    EXPECT_EQ(TypeName(f->elemdescFunc.tdesc, dispatch.get()), m.result ? m.result : L"void");
  }
}

// OnStartPage's parameter is ASP's own IScriptingContext, from the ASP
// library 2.0, not a copy in ours.
TEST_F(TypeLibrary, ContextTypeComesFromTheAspLibrary) {
  Func f(vtable.get(), 0);
  ASSERT_NE(f.desc, nullptr);
  ASSERT_EQ(f->cParams, 1);
  const TYPEDESC* t = &f->lprgelemdescParam[0].tdesc;
  ASSERT_EQ(t->vt, VT_PTR);
  ASSERT_EQ(t->lptdesc->vt, VT_PTR);
  t = t->lptdesc->lptdesc;
  ASSERT_EQ(t->vt, VT_USERDEFINED);
  Com<ITypeInfo> context;
  ASSERT_EQ(vtable->GetRefTypeInfo(t->hreftype, context.put()), S_OK);
  Attr attr(context);
  EXPECT_EQ(attr->guid, IID_IScriptingContext) << Guid(attr->guid);
  const LibRef asp = ContainingLibrary(context.get());
  EXPECT_EQ(asp.guid, kAspLibrary) << Guid(asp.guid);
  EXPECT_EQ(asp.major, 2);
  EXPECT_EQ(asp.minor, 0);
}

}  // namespace
}  // namespace client
