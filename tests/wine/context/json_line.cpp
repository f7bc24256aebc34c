/*
 * Turns a step name plus an automation value, or an error number and description, into one JSON
 * object followed by a newline. The two line builders at the end start a fresh string and pass it
 * down by reference; the helpers append to it without clearing it. A value goes through the type
 * switch in AppendJsonValue, which sends text to AppendJsonString and byte arrays through
 * AppendBytes to Base64. No state is kept between calls.
 */
#include "json_line.h"

#include <charconv>
#include <cstdio>

namespace pallun_test {

namespace {

// Lead bits mark the sequence length and each following byte carries six bits: 0xE9 becomes 0xC3
// 0xA9. Surrogates are not checked here, so the caller must pair or escape them first.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendEscape(std::string& out, unsigned code) {
  // Six characters and the terminator fit as long as the code has at most four hex digits, which
  // holds for the UTF-16 units passed in.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

std::string Base64(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i rather than subtracting from size keeps the unsigned arithmetic from wrapping when
  // size is 0 or 1.
  for (; i + 2 < size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes can be left over. With size 4 the loop ends at i = 3, and the last byte gives
  // two digits and "==".
  if (i + 1 == size) {
    const unsigned v = data[i] << 16;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  // to_chars ignores the locale, so the decimal separator is always a point, and it writes the
  // shortest text that reads back as the same double. It adds no terminator, hence the append up
  // to end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

bool AppendBytes(std::string& out, SAFEARRAY* array) {
  if (!array || SafeArrayGetDim(array) != 1) {
    out += "{\"variant\":\"a byte array that is not one-dimensional\"}";
    return false;
  }
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    out += "{\"variant\":\"a byte array that cannot be read\"}";
    return false;
  }
  // An empty array has an upper bound one below its lower bound, which gives size 0 and an empty
  // string. Bounds 1 to 3 give 3 bytes.
  const std::size_t size = upper >= lower ? static_cast<std::size_t>(upper - lower + 1) : 0;
  out += "{\"bytes\":\"";
  out += Base64(static_cast<const unsigned char*>(data), size);
  out += "\"}";
  SafeArrayUnaccessData(array);
  if (lower != 0) {
    // The runner's byte arrays start at 0; say so instead of hiding it.
    out.insert(out.size() - 1, ",\"lower_bound\":" + std::to_string(lower));
    return false;
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::wstring_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    switch (c) {
      case u'"':
        out += "\\\"";
        // Continues the for loop, so the general handling below the switch is skipped.
        continue;
      case u'\\':
        out += "\\\\";
        continue;
      case u'\n':
        out += "\\n";
        continue;
      case u'\r':
        out += "\\r";
        continue;
      case u'\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, static_cast<unsigned>(c));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment keeps the low half from being read again as a lone surrogate.
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendEscape(out, static_cast<unsigned>(c));  // a lone surrogate survives as an escape
    } else {
      AppendUtf8(out, c);
    }
  }
  out += '"';
}

bool AppendJsonValue(std::string& out, const VARIANT& value) {
  // Nested variant references are followed until a value or a null pointer is reached. The null
  // case matches nothing in the switch and is described as type 0x400C.
  const VARIANT* v = &value;
  while (V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v)) v = V_VARIANTREF(v);
  const VARTYPE vt = V_VT(v);
  const bool ref = (vt & VT_BYREF) != 0;
  switch (vt & ~VT_BYREF) {
    case VT_EMPTY:
    case VT_NULL:
      out += "null";
      return true;
    case VT_ERROR:
      // Other error codes leave the switch and get the type description.
      if ((ref ? *V_ERRORREF(v) : V_ERROR(v)) == DISP_E_PARAMNOTFOUND) {
        out += "null";
        return true;
      }
      break;
    case VT_BOOL:
      out += (ref ? *V_BOOLREF(v) : V_BOOL(v)) ? "true" : "false";
      return true;
    case VT_I1:
      // to_string has no char overload, so the value is promoted to int and printed as a number,
      // not a character.
      out += std::to_string(ref ? *V_I1REF(v) : V_I1(v));
      return true;
    case VT_UI1:
      out += std::to_string(ref ? *V_UI1REF(v) : V_UI1(v));
      return true;
    case VT_I2:
      out += std::to_string(ref ? *V_I2REF(v) : V_I2(v));
      return true;
    case VT_UI2:
      out += std::to_string(ref ? *V_UI2REF(v) : V_UI2(v));
      return true;
    case VT_I4:
      out += std::to_string(ref ? *V_I4REF(v) : V_I4(v));
      return true;
    case VT_UI4:
      out += std::to_string(ref ? *V_UI4REF(v) : V_UI4(v));
      return true;
    case VT_INT:
      out += std::to_string(ref ? *V_INTREF(v) : V_INT(v));
      return true;
    case VT_UINT:
      out += std::to_string(ref ? *V_UINTREF(v) : V_UINT(v));
      return true;
    case VT_I8:
      out += std::to_string(ref ? *V_I8REF(v) : V_I8(v));
      return true;
    case VT_UI8:
      out += std::to_string(ref ? *V_UI8REF(v) : V_UI8(v));
      return true;
    case VT_R4:
      AppendDouble(out, ref ? *V_R4REF(v) : V_R4(v));
      return true;
    case VT_R8:
      AppendDouble(out, ref ? *V_R8REF(v) : V_R8(v));
      return true;
    case VT_BSTR: {
      BSTR s = ref ? *V_BSTRREF(v) : V_BSTR(v);
      AppendJsonString(out, std::wstring_view(s ? s : L"", s ? SysStringLen(s) : 0));
      return true;
    }
    case VT_ARRAY | VT_UI1:
      return AppendBytes(out, ref ? *V_ARRAYREF(v) : V_ARRAY(v));
    default:
      break;
  }
  char buf[64];
  // Prints vt with its VT_BYREF bit, so a date shows as 0x0007 and a reference to one as 0x4007.
  std::snprintf(buf, sizeof buf, "{\"variant\":\"type 0x%04X\"}", static_cast<unsigned>(vt));
  out += buf;
  return false;
}

std::string ResultLine(std::wstring_view step, const VARIANT& value) {
  std::string line = "{\"step\":";
  AppendJsonString(line, step);
  line += ",\"result\":";
  // The returned flag is not used: an unsupported value still yields a complete line, with its
  // description as the result.
  AppendJsonValue(line, value);
  line += "}\n";
  return line;
}

std::string ErrorLine(std::wstring_view step, long number, std::wstring_view description) {
  // Number 13 becomes 0x800A000D, while -2147467259 keeps its bits and prints as 0x80004005.
  const unsigned long code = number > 0 && number <= 0xFFFF ? 0x800A0000UL + static_cast<unsigned long>(number)
                                                            : static_cast<unsigned long>(number);
  char hresult[16];
  std::snprintf(hresult, sizeof hresult, "0x%08lX", code);
  std::string line = "{\"step\":";
  AppendJsonString(line, step);
  line += ",\"error\":{\"hresult\":\"";
  line += hresult;
  line += "\",\"description\":";
  AppendJsonString(line, description);
  line += "}}\n";
  return line;
}

}  // namespace pallun_test
