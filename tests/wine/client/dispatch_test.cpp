// The dispatch part of _upload: names, identifiers, the direction of each
// property and the argument counts a script may pass.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <functional>
#include <map>

#include "members.h"

namespace client {
namespace {

// Holds the rows of Members() against a live object, calling it through the Invoke helper, which
// reverses the arguments and names the value of a put. One test resolves names to identifiers, one
// tries reads and assignments in both directions, and one passes too few or too many arguments.
// PutValue supplies a value for each assignable property, and VtableGetters reads the get-only
// ones directly so that both routes can be compared. Each test makes its own object.
std::wstring Cased(std::wstring s, wint_t (*f)(wint_t)) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(f(c));
  return s;
}

TEST(Dispatch, NamesGiveTheMemberIdentifiersInAnyCase) {
  Com<_upload> object = NewUpload();
  ASSERT_TRUE(object);

  UINT count = 0;
  ASSERT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  Com<ITypeInfo> info;
  ASSERT_EQ(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID__upload);
  // The attributes must go back to the ITypeInfo that gave them. The guid check above is an
  // EXPECT, so this runs even when it fails.
  info->ReleaseTypeAttr(attr);

  for (const Member& m : Members()) {
    for (const std::wstring& name : {std::wstring(m.name), Cased(m.name, towlower), Cased(m.name, towupper)}) {
      LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
      // No member has the identifier 0, so a call that succeeds without writing the id fails the
      // comparison below.
      DISPID id = 0;
      EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(name);
      EXPECT_EQ(id, m.id) << Narrow(name);
    }
  }
  // A shortened name and one with a trailing space are here because neither prefix matching nor
  // trimming is allowed.
  for (const wchar_t* unknown : {L"Nope", L"Item", L"Value", L"OnStartPag", L"Save ", L""}) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(unknown)};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME)
        << Narrow(unknown);
    EXPECT_EQ(id, DISPID_UNKNOWN) << Narrow(unknown);
  }
}

// A value each put-only property accepts.
Var PutValue(const Member& m) {
  // Building a wstring makes this compare text; two plain pointers would compare addresses. Only
  // MaxSize is a long, and TempPath and UpTo fall through to the directory.
  if (m.params[0].type == std::wstring(L"long")) return Var::I4(1048576);
  if (m.name == std::wstring(L"AllowExts")) return Var::Str(L"jpg,gif");
  return Var::Str(L"C:\\windows\\temp");
}

// The get-only properties through the vtable, to compare with the dispatch part.
const std::map<std::wstring, std::function<HRESULT(_upload*, VARIANT*)>>& VtableGetters() {
  // Keyed by member name and looked up with at(), which throws for a missing key, so a new
  // get-only row in Members() needs an entry here too.
  static const std::map<std::wstring, std::function<HRESULT(_upload*, VARIANT*)>> getters = {
      {L"CurrError",
       [](_upload* o, VARIANT* v) {
         // The type is set along with the slot the getter fills, so the caller's Var knows to free
         // the string.
         V_VT(v) = VT_BSTR;
         return o->get_CurrError(&V_BSTR(v));
       }},
      {L"Fields",
       [](_upload* o, VARIANT* v) {
         V_VT(v) = VT_I4;
         return o->get_Fields(&V_I4(v));
       }},
      {L"Files",
       [](_upload* o, VARIANT* v) {
         V_VT(v) = VT_BSTR;
         return o->get_Files(&V_BSTR(v));
       }},
      {L"AppPath",
       [](_upload* o, VARIANT* v) {
         V_VT(v) = VT_BSTR;
         return o->get_AppPath(&V_BSTR(v));
       }},
      {L"Copyright",
       [](_upload* o, VARIANT* v) {
         V_VT(v) = VT_BSTR;
         return o->get_Copyright(&V_BSTR(v));
       }},
      {L"Help",
       [](_upload* o, VARIANT* v) {
         V_VT(v) = VT_BSTR;
         return o->get_Help(&V_BSTR(v));
       }},
  };
  return getters;
}

// Put-only properties cannot be read and get-only ones cannot be assigned:
// the dispatch layer answers as for a member that does not exist. Nor can a
// method be assigned, and no member has the identifier 0.
TEST(Dispatch, PropertiesWorkOneWayOnly) {
  Com<_upload> object = NewUpload();
  ASSERT_TRUE(object);
  // A string even for Fields, which is a long: the refusal must be that the member is not found,
  // not that the type is wrong.
  Var value = Var::Str(L"x");
  for (const Member& m : Members()) {
    SCOPED_TRACE(Narrow(m.name));
    switch (m.kind) {
      case Kind::PutOnly: {
        Var v = PutValue(m);
        EXPECT_EQ(Invoke(object.get(), m.id, kPut, {&v}).hr, S_OK);
        EXPECT_EQ(Invoke(object.get(), m.id, kGet).hr, DISP_E_MEMBERNOTFOUND);
        EXPECT_EQ(Invoke(object.get(), m.id, kCall).hr, DISP_E_MEMBERNOTFOUND);
        break;
      }
      case Kind::GetOnly: {
        Call got = Invoke(object.get(), m.id, kGet);
        EXPECT_EQ(got.hr, S_OK);
        EXPECT_EQ(V_VT(&got.result), m.result == std::wstring(L"long") ? VT_I4 : VT_BSTR);
        // Script engines may set the method and get flags together when a result is used, so a
        // readable property has to accept both.
        EXPECT_EQ(Invoke(object.get(), m.id, kCall).hr, S_OK);
        // The same member as the vtable's.
        Var direct;
        ASSERT_EQ(VtableGetters().at(m.name)(object.get(), &direct), S_OK);
        // VarCmp returns 0 for less and 1 for equal, so a test for S_OK or mere success would let
        // a different value pass.
        EXPECT_EQ(VarCmp(&got.result, &direct, LOCALE_USER_DEFAULT, 0), static_cast<HRESULT>(VARCMP_EQ));
        EXPECT_EQ(Invoke(object.get(), m.id, kPut, {&value}).hr, DISP_E_MEMBERNOTFOUND);
        EXPECT_EQ(Invoke(object.get(), m.id, DISPATCH_PROPERTYPUTREF, {&value}).hr, DISP_E_MEMBERNOTFOUND);
        break;
      }
      case Kind::Method:
        // Only assignment is tried, since a call with the method flag would run the method.
        EXPECT_EQ(Invoke(object.get(), m.id, kPut, {&value}).hr, DISP_E_MEMBERNOTFOUND);
        break;
    }
  }
  // 0x60030014 lies in the gap between FieldName (0x60030013) and Errors (0x60030016), and
  // 0x6803000A is one past AllowExts (0x68030009).
  for (DISPID missing : {DISPID(0), DISPID(0x60030014), DISPID(0x6803000A)}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(Invoke(object.get(), missing, kGet).hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Invoke(object.get(), missing, kCall).hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Invoke(object.get(), missing, kPut, {&value}).hr, DISP_E_MEMBERNOTFOUND);
  }
}

TEST(Dispatch, WrongArgumentCountsAreRefused) {
  Com<_upload> object = NewUpload();
  ASSERT_TRUE(object);
  // The cases keep pointers to these variants, so they must outlive the table.
  Var a = Var::Str(L"file1"), b = Var::Bool(true), c = Var::Str(L"x.txt"), d = Var::Str(L"extra");
  struct Case {
    const wchar_t* name;
    DISPID id;
    WORD flags;
    std::vector<const VARIANT*> args;
  };
  // The counts sit just outside what each member takes: Save has one required and two optional
  // parameters, so 0 and 4 are refused.
  const Case cases[] = {
      {L"Save()", 0x6003000D, kCall, {}},
      {L"Save(4 arguments)", 0x6003000D, kCall, {&a, &b, &c, &d}},
      {L"SaveAll(2 arguments)", 0x6003000E, kCall, {&b, &b}},
      {L"FieldName()", 0x60030013, kCall, {}},
      {L"FieldName(2 arguments)", 0x60030013, kCall, {&a, &a}},
      {L"Request()", 0x60030012, kCall, {}},
      {L"GetInfo(1 argument)", 0x6003000C, kMethod, {&a}},
      {L"OnEndPage(1 argument)", 0x6003000B, kMethod, {&a}},
      {L"OnStartPage()", 0x6003000A, kMethod, {}},
      {L"Copyright(1 argument)", 0x68030001, kGet, {&a}},
      {L"AllowExts = (2 values)", 0x68030009, kPut, {&a, &c}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Invoke(object.get(), k.id, k.flags, k.args).hr, DISP_E_BADPARAMCOUNT) << Narrow(k.name);
  }
  // None of them reached the object.
  Bstr errors;
  // Read through the vtable, apart from the dispatch layer under test. A null string and an empty
  // one both pass, as str() gives empty text for either.
  ASSERT_EQ(object->Errors(errors.put()), S_OK);
  EXPECT_EQ(errors.str(), L"");
}

}  // namespace
}  // namespace client
