// The members of _upload in vtable order, with what the type library and the
// dispatch layer must say about each.
#pragma once

// windows.h first: oleauto.h needs its definitions.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <vector>

namespace client {

enum class Kind { Method, PutOnly, GetOnly };

struct Param {
  const wchar_t* name;
  const wchar_t* type;  // as TypeName() spells it
  USHORT flags;         // PARAMFLAG_*
};

struct Member {
  const wchar_t* name;
  DISPID id;
  Kind kind;
  const wchar_t* result;      // type of the [out, retval] parameter; nullptr when none
  std::vector<Param> params;  // without the retval parameter
};

constexpr USHORT kIn = PARAMFLAG_FIN, kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT,
                 kOptional = PARAMFLAG_FIN | PARAMFLAG_FOPT;

inline const std::vector<Member>& Members() {
  static const std::vector<Member> members = {
      {L"OnStartPage",
       0x6003000A,
       Kind::Method,
       nullptr,
       {{L"PassedScriptingcontext", L"IScriptingContext**", kInOut}}},
      {L"OnEndPage", 0x6003000B, Kind::Method, nullptr, {}},
      {L"AllowExts", 0x68030009, Kind::PutOnly, nullptr, {{L"strExts", L"BSTR", kIn}}},
      {L"MaxSize", 0x68030008, Kind::PutOnly, nullptr, {{L"lngNewMaxSize", L"long", kIn}}},
      {L"TempPath", 0x68030007, Kind::PutOnly, nullptr, {{L"varTempPath", L"BSTR", kIn}}},
      {L"UpTo", 0x68030006, Kind::PutOnly, nullptr, {{L"varNewPath", L"BSTR", kIn}}},
      {L"GetInfo", 0x6003000C, Kind::Method, nullptr, {}},
      {L"Save",
       0x6003000D,
       Kind::Method,
       L"VARIANT_BOOL",
       {{L"varFormName", L"BSTR*", kInOut},
        {L"IsOverWriteIt", L"VARIANT_BOOL", kOptional},
        {L"strNewFileName", L"BSTR", kOptional}}},
      {L"SaveAll", 0x6003000E, Kind::Method, L"VARIANT_BOOL", {{L"IsOverWriteIt", L"VARIANT_BOOL", kOptional}}},
      {L"FileName", 0x6003000F, Kind::Method, L"BSTR", {{L"varFormName", L"BSTR*", kInOut}}},
      {L"FileSize", 0x60030010, Kind::Method, L"long", {{L"varFormName", L"BSTR*", kInOut}}},
      {L"FileExt", 0x60030011, Kind::Method, L"BSTR", {{L"varFormName", L"BSTR*", kInOut}}},
      {L"Request", 0x60030012, Kind::Method, L"VARIANT", {{L"varFormName", L"BSTR*", kInOut}}},
      {L"FieldName", 0x60030013, Kind::Method, L"BSTR", {{L"lngIndex", L"VARIANT*", kInOut}}},
      {L"Errors", 0x60030016, Kind::Method, L"BSTR", {}},
      {L"CurrError", 0x68030005, Kind::GetOnly, L"BSTR", {}},
      {L"Fields", 0x68030004, Kind::GetOnly, L"long", {}},
      {L"Files", 0x68030003, Kind::GetOnly, L"BSTR", {}},
      {L"AppPath", 0x68030002, Kind::GetOnly, L"BSTR", {}},
      {L"Copyright", 0x68030001, Kind::GetOnly, L"BSTR", {}},
      {L"Help", 0x68030000, Kind::GetOnly, L"BSTR", {}},
  };
  return members;
}

}  // namespace client
