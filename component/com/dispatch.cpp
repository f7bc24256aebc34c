// IDispatch for _upload over the member table, taking arguments the way
// script engines pass them:
// - a variable passed to a by-reference parameter arrives as
//   VT_BYREF|VT_VARIANT and is dereferenced;
// - every argument is coerced to its parameter's type (text, boolean, long,
//   the page context object), literals and variables alike;
// - an omitted optional argument (VT_ERROR / DISP_E_PARAMNOTFOUND, or simply
//   left off the end) counts as false or empty text.
// The call then goes through the same vtable methods a C++ caller uses.
#include <array>
#include <cwchar>
#include <optional>

#include "component/com/upload_object.h"
#include "platform/win32/com.h"

namespace pallun::com {

namespace {

enum class Kind { Method, Put, Get };
enum class Param { Context, Text, Bool, Long, Variant };

// One converted argument; owns what it converted.
struct Argument {
  Argument() { VariantInit(&converted); }
  ~Argument() {
    VariantClear(&converted);
    if (context) context->Release();
  }
  Argument(const Argument&) = delete;
  Argument& operator=(const Argument&) = delete;

  VARIANT converted;                 // Text (VT_BSTR), Bool (VT_BOOL), Long (VT_I4)
  const VARIANT* variant = nullptr;  // Variant: the caller's value, dereferenced
  IScriptingContext* context = nullptr;
};

// What a member's call works with: the object, the converted arguments in
// the member's parameter order, and the result, which the call's *Out helper
// types before the vtable method fills it (left empty by a member without).
struct Invocation {
  UploadObject& object;
  Argument* args;
  VARIANT& result;

  IScriptingContext** Context(int i) const { return &args[i].context; }
  BSTR Text(int i) const { return args[i].converted.bstrVal; }
  BSTR* TextRef(int i) const { return &args[i].converted.bstrVal; }
  VARIANT_BOOL Bool(int i) const { return args[i].converted.boolVal; }
  LONG Long(int i) const { return args[i].converted.lVal; }
  VARIANT* Variant(int i) const { return const_cast<VARIANT*>(args[i].variant); }

  VARIANT_BOOL* BoolOut() const { return Out(VT_BOOL, result.boolVal); }
  BSTR* TextOut() const { return Out(VT_BSTR, result.bstrVal); }
  LONG* LongOut() const { return Out(VT_I4, result.lVal); }
  VARIANT* VariantOut() const { return &result; }

 private:
  // Types the result and hands out its (zeroed) value for the method to fill.
  template <class T>
  T* Out(VARTYPE type, T& value) const {
    result.vt = type;
    value = T{};
    return &value;
  }
};

// A member of _upload as a caller names it: its DISPID (the IDL's), how it is
// called, how many of its parameters are required and their types.
struct Signature {
  const wchar_t* name;
  DISPID id;
  Kind kind;
  int required;
  int count;
  std::array<Param, 3> params;
};

// A row of the table: the member's signature and the call of its vtable
// method. scripts/check_members.py checks every row, its call included,
// against the IDL.
struct Member : Signature {
  HRESULT (*call)(const Invocation& in);
};

constexpr Param P0 = Param::Text;  // filler for unused parameter slots

constexpr Member kMembers[] = {
    {{L"OnStartPage", 0x6003000A, Kind::Method, 1, 1, {Param::Context, P0, P0}},
     [](const Invocation& in) { return in.object.OnStartPage(in.Context(0)); }},
    {{L"OnEndPage", 0x6003000B, Kind::Method, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.OnEndPage(); }},
    {{L"AllowExts", 0x68030009, Kind::Put, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.put_AllowExts(in.Text(0)); }},
    {{L"MaxSize", 0x68030008, Kind::Put, 1, 1, {Param::Long, P0, P0}},
     [](const Invocation& in) { return in.object.put_MaxSize(in.Long(0)); }},
    {{L"TempPath", 0x68030007, Kind::Put, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.put_TempPath(in.Text(0)); }},
    {{L"UpTo", 0x68030006, Kind::Put, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.put_UpTo(in.Text(0)); }},
    {{L"GetInfo", 0x6003000C, Kind::Method, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.GetInfo(); }},
    {{L"Save", 0x6003000D, Kind::Method, 1, 3, {Param::Text, Param::Bool, Param::Text}},
     [](const Invocation& in) { return in.object.Save(in.TextRef(0), in.Bool(1), in.Text(2), in.BoolOut()); }},
    {{L"SaveAll", 0x6003000E, Kind::Method, 0, 1, {Param::Bool, P0, P0}},
     [](const Invocation& in) { return in.object.SaveAll(in.Bool(0), in.BoolOut()); }},
    {{L"FileName", 0x6003000F, Kind::Method, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.FileName(in.TextRef(0), in.TextOut()); }},
    {{L"FileSize", 0x60030010, Kind::Method, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.FileSize(in.TextRef(0), in.LongOut()); }},
    {{L"FileExt", 0x60030011, Kind::Method, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.FileExt(in.TextRef(0), in.TextOut()); }},
    {{L"Request", 0x60030012, Kind::Method, 1, 1, {Param::Text, P0, P0}},
     [](const Invocation& in) { return in.object.Request(in.TextRef(0), in.VariantOut()); }},
    {{L"FieldName", 0x60030013, Kind::Method, 1, 1, {Param::Variant, P0, P0}},
     [](const Invocation& in) { return in.object.FieldName(in.Variant(0), in.TextOut()); }},
    {{L"Errors", 0x60030016, Kind::Method, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.Errors(in.TextOut()); }},
    {{L"CurrError", 0x68030005, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_CurrError(in.TextOut()); }},
    {{L"Fields", 0x68030004, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_Fields(in.LongOut()); }},
    {{L"Files", 0x68030003, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_Files(in.TextOut()); }},
    {{L"AppPath", 0x68030002, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_AppPath(in.TextOut()); }},
    {{L"Copyright", 0x68030001, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_Copyright(in.TextOut()); }},
    {{L"Help", 0x68030000, Kind::Get, 0, 0, {P0, P0, P0}},
     [](const Invocation& in) { return in.object.get_Help(in.TextOut()); }},
};

const Member* FindMember(DISPID id) {
  for (const Member& m : kMembers) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

bool Missing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

HRESULT Convert(Param param, const VARIANT* given, Argument& out) {
  // Missing optional arguments: false and empty text.
  if (!given) {
    switch (param) {
      case Param::Bool:
        out.converted.vt = VT_BOOL;
        out.converted.boolVal = VARIANT_FALSE;
        return S_OK;
      case Param::Text:
        out.converted.vt = VT_BSTR;
        out.converted.bstrVal = SysAllocStringLen(nullptr, 0);
        return out.converted.bstrVal ? S_OK : E_OUTOFMEMORY;
      default:
        return DISP_E_PARAMNOTOPTIONAL;
    }
  }
  switch (param) {
    case Param::Variant:
      out.variant = given;
      return S_OK;
    case Param::Context: {
      VARTYPE vt = given->vt;
      IUnknown* unknown = nullptr;
      if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        unknown = given->punkVal;
      } else if (vt == (VT_BYREF | VT_DISPATCH) || vt == (VT_BYREF | VT_UNKNOWN)) {
        unknown = given->ppunkVal ? *given->ppunkVal : nullptr;
      } else if (vt != VT_EMPTY && vt != VT_NULL) {
        return DISP_E_TYPEMISMATCH;
      }
      // Nothing, Empty or Null: the member itself reports the missing object.
      if (!unknown) return S_OK;
      HRESULT hr = unknown->QueryInterface(__uuidof(IScriptingContext), reinterpret_cast<void**>(&out.context));
      return SUCCEEDED(hr) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    case Param::Text:
    case Param::Bool:
    case Param::Long: {
      VARTYPE target = param == Param::Text ? VT_BSTR : param == Param::Bool ? VT_BOOL : VT_I4;
      HRESULT hr = VariantChangeTypeEx(&out.converted, const_cast<VARIANT*>(given), LOCALE_USER_DEFAULT,
                                       VARIANT_ALPHABOOL, target);
      if (SUCCEEDED(hr)) return S_OK;
      if (hr == E_OUTOFMEMORY || hr == DISP_E_OVERFLOW) return hr;
      return DISP_E_TYPEMISMATCH;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Fills EXCEPINFO from the error information the failed member set.
void FillException(HRESULT hr, EXCEPINFO* exception) {
  *exception = EXCEPINFO{};
  exception->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&exception->bstrSource);
    info->GetDescription(&exception->bstrDescription);
    info->Release();
  }
  if (!exception->bstrSource) exception->bstrSource = SysAllocString(L"Pallun.upload");
}

}  // namespace

HRESULT UploadObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  ids[0] = DISPID_UNKNOWN;
  for (const Member& m : kMembers) {
    if (names[0] && CompareStringOrdinal(names[0], -1, m.name, -1, TRUE) == CSTR_EQUAL) ids[0] = m.id;
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Arguments are passed by position only.
  if (count > 1) hr = DISP_E_UNKNOWNNAME;
  return hr;
}

HRESULT UploadObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* exception, UINT* bad_argument) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const Member* member = FindMember(id);
  if (!member) return DISP_E_MEMBERNOTFOUND;

  // A put-only property cannot be read and a get-only one cannot be written:
  // to the caller such a use names no member at all.
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  const bool get = (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0;
  if (member->kind == Kind::Put ? !(flags & DISPATCH_PROPERTYPUT) : (put || !get)) return DISP_E_MEMBERNOTFOUND;

  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (member->kind == Kind::Put) {
    if (params->cNamedArgs > 1 || (params->cNamedArgs == 1 && (!params->rgdispidNamedArgs ||
                                                               params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))) {
      return DISP_E_PARAMNOTFOUND;
    }
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }
  const int given = static_cast<int>(params->cArgs);
  if (given > member->count) return DISP_E_BADPARAMCOUNT;
  if (given > 0 && !params->rgvarg) return E_INVALIDARG;

  Argument args[3];
  for (int i = 0; i < member->count; ++i) {
    const VARIANT* value = nullptr;
    if (i < given) {
      value = &params->rgvarg[given - 1 - i];
      while (value->vt == (VT_BYREF | VT_VARIANT) && value->pvarVal) value = value->pvarVal;
      if (Missing(*value)) value = nullptr;
    }
    if (!value && i < member->required)
      return given < member->required ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
    HRESULT hr = Convert(member->params[i], value, args[i]);
    if (FAILED(hr)) {
      if (bad_argument && i < given) *bad_argument = static_cast<UINT>(given - 1 - i);
      return hr;
    }
  }

  SetErrorInfo(0, nullptr);
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = member->call(Invocation{*this, args, out});
  if (FAILED(hr)) {
    VariantClear(&out);
    if (!exception) return hr;
    FillException(hr, exception);
    return DISP_E_EXCEPTION;
  }
  if (!result) {
    VariantClear(&out);
    return S_OK;
  }
  *result = out;
  return S_OK;
}

}  // namespace pallun::com
