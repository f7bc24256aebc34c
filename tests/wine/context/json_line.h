// The result lines of the stand-in context, byte for byte as `pallun page`
// prints them: {"step":...,"result":...} or {"step":...,"error":{...}}.
#pragma once

// windows.h first: oleauto.h needs its definitions.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <string>
#include <string_view>

namespace pallun_test {

// A JSON string of UTF-16 text: UTF-8, with \" \\ \n \r \t, other control
// characters and DEL as \u00XX, a lone surrogate as \udXXX (lowercase hex).
void AppendJsonString(std::string& out, std::wstring_view text);

// The JSON form of an automation value: null (Empty, Null, a missing
// argument), true/false, a number, a string, {"bytes":"<base64>"} for a byte
// array. References are followed. Returns false for a value the runner never
// prints (objects, dates, other arrays); `out` then holds a description.
bool AppendJsonValue(std::string& out, const VARIANT& value);

std::string ResultLine(std::wstring_view step, const VARIANT& value);

// `number` as the page's script reports it (Err.Number): a runtime error
// 1..65535 stands for 0x800A0000 + number, anything else is the HRESULT.
std::string ErrorLine(std::wstring_view step, long number, std::wstring_view description);

}  // namespace pallun_test
