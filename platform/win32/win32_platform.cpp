#include "platform/win32/win32_platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_names.h"

namespace pallun::win32 {

namespace {

// The Scripting Runtime's FileSystemObject and its IFileSystem3 interface.
constexpr CLSID kClsidFileSystemObject = {0x0D43FE01, 0xF093, 0x11CF, {0x89, 0x40, 0x00, 0xA0, 0xC9, 0x05, 0x42, 0x28}};
constexpr IID kIidFileSystem3 = {0x2A0B9D10, 0x4B87, 0x11D3, {0xA9, 0x7A, 0x00, 0x10, 0x4B, 0x36, 0x5C, 0x9F}};

// ---------------------------------------------------------------- page objects

class AspRequest final : public RequestObject {
 public:
  AspRequest(ComPtr<IRequest> request, std::shared_ptr<UploadProgress> progress)
      : request_(std::move(request)), progress_(std::move(progress)) {}

  // GetInfo asks for it first: the upload's progress starts here.
  std::int32_t TotalBytes() override {
    LONG total = 0;
    Check(request_->get_TotalBytes(&total));
    if (progress_) progress_->Start(ProgressId(), total > 0 ? static_cast<std::uint64_t>(total) : 0);
    return static_cast<std::int32_t>(total);
  }

  // The SAFEARRAY that BinaryRead returns is viewed in place: the Bytes keep
  // it alive and locked, and destroy it when the last view goes.
  Bytes BinaryRead(std::int32_t& count) override {
    VARIANT wanted;
    VariantInit(&wanted);
    wanted.vt = VT_I4;
    wanted.lVal = count;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = request_->BinaryRead(&wanted, &result);
    if (FAILED(hr)) {
      VariantClear(&wanted);
      VariantClear(&result);
      Check(hr);
    }
    VARIANT got;
    VariantInit(&got);
    count = SUCCEEDED(VariantChangeType(&got, &wanted, 0, VT_I4)) ? got.lVal : 0;
    VariantClear(&wanted);
    if (result.vt != (VT_ARRAY | VT_UI1) || !result.parray) {
      VariantClear(&result);
      count = 0;
      return Bytes();
    }
    SAFEARRAY* array = result.parray;  // the holder below owns it from here
    auto release = [](SAFEARRAY* a) {
      SafeArrayUnaccessData(a);
      SafeArrayDestroy(a);
    };
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      throw std::bad_alloc();
    }
    std::shared_ptr<SAFEARRAY> owner(array, release);
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    std::size_t size = upper >= lower ? static_cast<std::size_t>(upper - lower + 1) : 0;
    if (count < 0 || static_cast<std::size_t>(count) > size) count = static_cast<std::int32_t>(size);
    return Bytes(std::move(owner), static_cast<const unsigned char*>(data), static_cast<std::size_t>(count));
  }

  // Each piece is one BinaryRead of at most kPieceBytes: ASP returns fewer
  // at the end of the body or when the client stops sending, and an empty
  // array once nothing is left. A body of up to kPieceBytes comes in one
  // read, as it always did; a longer one takes GetInfo's streaming road, so
  // the worker process never holds more than a piece of it.
  Bytes ReadPiece(std::int32_t most) override {
    std::int32_t count = std::min(std::max(most, 0), kPieceBytes);
    if (count == 0) return Bytes();
    Bytes piece = BinaryRead(count);
    if (progress_) progress_->Advance(piece.size());
    return piece;
  }

  void FilePartBegins(TextView base_name) override {
    if (progress_) progress_->FilePart(base_name);
  }

 private:
  // Request.QueryString("progressid") as text; empty when the request has
  // none or it cannot be read (progress is never worth a failed upload).
  Text ProgressId() {
    ComPtr<IDispatch> query;
    if (FAILED(request_->get_QueryString(query.Put())) || !query) return Text();
    Bstr key(kProgressKey);
    VARIANT args[1];
    VariantInit(&args[0]);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = key.get();  // borrowed: the Bstr frees it
    DISPPARAMS params = {args, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    if (FAILED(query->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                             &params, &result, nullptr, nullptr))) {
      return Text();
    }
    // Real ASP gives a string list whose default value is the text.
    VARIANT text;
    VariantInit(&text);
    const HRESULT changed = VariantChangeType(&text, &result, 0, VT_BSTR);
    VariantClear(&result);
    if (FAILED(changed)) return Text();
    Text id = FromBstr(text.bstrVal);
    VariantClear(&text);
    return id;
  }

  ComPtr<IRequest> request_;
  std::shared_ptr<UploadProgress> progress_;
};

class AspSession final : public SessionObject {
 public:
  explicit AspSession(ComPtr<ISessionObject> session) : session_(std::move(session)) {}
  Text SessionID() override {
    BSTR id = nullptr;
    Check(session_->get_SessionID(&id));
    Text text = FromBstr(id);
    SysFreeString(id);
    return text;
  }

 private:
  ComPtr<ISessionObject> session_;
};

class AspServer final : public ServerObject {
 public:
  explicit AspServer(ComPtr<IServer> server) : server_(std::move(server)) {}

 private:
  ComPtr<IServer> server_;
};

// Reads a property of the context and queries the result for the interface
// the component works with.
template <class Wanted, class Got>
ComPtr<Wanted> Query(HRESULT (STDMETHODCALLTYPE IScriptingContext::*getter)(Got**), IScriptingContext* context) {
  ComPtr<Got> got;
  Check((context->*getter)(got.Put()));
  if (!got) throw Failure(hr::ObjectNotSet, DescribeForUser(hr::ObjectNotSet));
  ComPtr<Wanted> wanted;
  Check(got->QueryInterface(__uuidof(Wanted), wanted.PutVoid()));
  return wanted;
}

class AspContext final : public ScriptingContext {
 public:
  AspContext(IScriptingContext* context, std::shared_ptr<UploadProgress> progress)
      : context_(context), progress_(std::move(progress)) {}

  std::shared_ptr<RequestObject> Request() override {
    return std::make_shared<AspRequest>(Query<IRequest>(&IScriptingContext::get_Request, context_.get()), progress_);
  }
  std::shared_ptr<SessionObject> Session() override {
    return std::make_shared<AspSession>(Query<ISessionObject>(&IScriptingContext::get_Session, context_.get()));
  }
  std::shared_ptr<ServerObject> Server() override {
    return std::make_shared<AspServer>(Query<IServer>(&IScriptingContext::get_Server, context_.get()));
  }

 private:
  ComPtr<IScriptingContext> context_;
  std::shared_ptr<UploadProgress> progress_;
};

// ------------------------------------------------------------- FileSystemObject

// The FileSystemObject is called through its dispatch part by member name, so
// that only the names and parameters of FileExists, CopyFile and DeleteFile
// matter, as they do to a page script.
class ScriptingFileSystem final : public FileSystem {
 public:
  explicit ScriptingFileSystem(ComPtr<IDispatch> fso) : fso_(std::move(fso)) {}

  bool FileExists(const Text& path) override {
    if (HasRefusedComponent(path)) return false;
    VARIANT args[1];
    Bstr file(path);
    SetText(args[0], file);
    VARIANT result;
    VariantInit(&result);
    try {
      Call(L"FileExists", dispid_exists_, args, 1, &result);
    } catch (const Failure&) {
      return false;
    }
    bool exists = result.vt == VT_BOOL && result.boolVal != VARIANT_FALSE;
    VariantClear(&result);
    return exists;
  }

  void CopyFile(const Text& source, const Text& destination, bool overwrite) override {
    if (HasRefusedComponent(source) || HasRefusedComponent(destination)) throw Refused();
    // A folder in the way of the destination file is an error, never a place
    // to copy into (some FileSystemObject implementations copy into it, and a
    // destination ending in a separator names a folder to copy into).
    DWORD attributes = GetFileAttributesW(Wide(destination));
    bool names_folder = !destination.empty() && (destination.back() == u'\\' || destination.back() == u'/');
    if (names_folder || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))) {
      throw Failure(hr::PermissionDenied, DescribeForUser(hr::PermissionDenied));
    }
    Bstr from(source), to(destination);
    VARIANT args[3];  // in reverse order, as DISPPARAMS holds them
    args[0].vt = VT_BOOL;
    args[0].boolVal = overwrite ? VARIANT_TRUE : VARIANT_FALSE;
    SetText(args[1], to);
    SetText(args[2], from);
    Call(L"CopyFile", dispid_copy_, args, 3, nullptr);
  }

  void DeleteFile(const Text& path, bool force) override {
    if (HasRefusedComponent(path)) throw Refused();
    Bstr file(path);
    VARIANT args[2];
    args[0].vt = VT_BOOL;
    args[0].boolVal = force ? VARIANT_TRUE : VARIANT_FALSE;
    SetText(args[1], file);
    Call(L"DeleteFile", dispid_delete_, args, 2, nullptr);
  }

 private:
  static Failure Refused() { return Failure(hr::BadFileName, DescribeForUser(hr::BadFileName)); }

  static void SetText(VARIANT& v, const Bstr& text) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text.get();  // borrowed: the Bstr frees it
  }

  void Call(const wchar_t* name, DISPID& dispid, VARIANT* args, UINT count, VARIANT* result) {
    if (dispid == DISPID_UNKNOWN) {
      LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
      Check(fso_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid));
    }
    DISPPARAMS params = {args, nullptr, count, 0};
    EXCEPINFO info = {};
    UINT bad_arg = 0;
    HRESULT hr = fso_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &info, &bad_arg);
    if (FAILED(hr)) {
      if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
      throw FileFailureOf(hr, info);
    }
  }

  ComPtr<IDispatch> fso_;
  DISPID dispid_exists_ = DISPID_UNKNOWN;
  DISPID dispid_copy_ = DISPID_UNKNOWN;
  DISPID dispid_delete_ = DISPID_UNKNOWN;
};

// ------------------------------------------------------------------ code page

std::shared_ptr<const AnsiCodePage> BuildSystemCodePage() {
  // Under an ANSI code page of UTF-8, MultiByteToWideChar gives a number of
  // U+FFFD for an ill-formed sequence that differs from one Windows version to
  // another (and under Wine); the component's own decoder gives one per maximal
  // subpart, as the Linux layer does.
  if (GetACP() == CP_UTF8) return std::make_shared<const AnsiCodePage>(AnsiCodePage::Utf8());
  auto convert = [](const unsigned char* bytes, int length) -> std::optional<char16_t> {
    WCHAR out[4];
    int produced =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes), length, out, 4);
    if (produced != 1) return std::nullopt;
    return static_cast<char16_t>(out[0]);
  };
  return std::make_shared<const AnsiCodePage>(static_cast<int>(GetACP()), convert);
}

const AnsiCodePage& SystemCodePage() {
  // Built once per process: the system code page does not change while it runs.
  static std::once_flag once;
  static std::shared_ptr<const AnsiCodePage> page;
  std::call_once(once, [] { page = BuildSystemCodePage(); });
  return *page;
}

std::wstring LocaleText(LCTYPE type, const wchar_t* fallback) {
  wchar_t buffer[16];
  int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 16);
  return n > 1 ? std::wstring(buffer, static_cast<std::size_t>(n - 1)) : std::wstring(fallback);
}

UINT LocaleNumber(LCTYPE type, UINT fallback) {
  DWORD value = 0;
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&value),
                     sizeof(value) / sizeof(wchar_t)) > 0) {
    return value;
  }
  return fallback;
}

}  // namespace

// --------------------------------------------------------------------- values

namespace {
// A VARIANT cleared (and an array unlocked) however the conversion ends.
struct HeldVariant {
  HeldVariant() { VariantInit(&value); }
  ~HeldVariant() { VariantClear(&value); }
  HeldVariant(const HeldVariant&) = delete;
  HeldVariant& operator=(const HeldVariant&) = delete;
  VARIANT value;
};
struct ArrayAccess {
  explicit ArrayAccess(SAFEARRAY* a) : array(a) {}
  ~ArrayAccess() {
    if (data) SafeArrayUnaccessData(array);
  }
  ArrayAccess(const ArrayAccess&) = delete;
  ArrayAccess& operator=(const ArrayAccess&) = delete;
  SAFEARRAY* array;
  void* data = nullptr;
};
Failure TypeMismatch() { return Failure(hr::TypeMismatch, DescribeForUser(hr::TypeMismatch)); }
}  // namespace

Value ValueOf(const VARIANT& variant) {
  const VARIANT* v = &variant;
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  // Every other by-reference form is turned into its plain equivalent first.
  HeldVariant held;
  VARIANT& plain = held.value;
  HRESULT copied = VariantCopyInd(&plain, const_cast<VARIANT*>(v));
  if (copied == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(copied)) throw TypeMismatch();
  switch (plain.vt) {
    case VT_EMPTY:
      return Empty{};
    case VT_NULL:
      return Null{};
    case VT_BOOL:
      return plain.boolVal != VARIANT_FALSE;
    case VT_I1:
      return static_cast<std::int32_t>(plain.cVal);
    case VT_UI1:
      return static_cast<std::int32_t>(plain.bVal);
    case VT_I2:
      return static_cast<std::int32_t>(plain.iVal);
    case VT_UI2:
      return static_cast<std::int32_t>(plain.uiVal);
    case VT_I4:
      return static_cast<std::int32_t>(plain.lVal);
    case VT_INT:
      return static_cast<std::int32_t>(plain.intVal);
    case VT_R4:
      return static_cast<double>(plain.fltVal);
    case VT_R8:
      return plain.dblVal;
    case VT_BSTR:
      return FromBstr(plain.bstrVal);
    case VT_ARRAY | VT_UI1: {
      LONG lower = 0, upper = -1;
      SafeArrayGetLBound(plain.parray, 1, &lower);
      SafeArrayGetUBound(plain.parray, 1, &upper);
      std::size_t size = upper >= lower ? static_cast<std::size_t>(upper - lower + 1) : 0;
      ArrayAccess access(plain.parray);
      if (FAILED(SafeArrayAccessData(plain.parray, &access.data))) throw TypeMismatch();
      return Bytes::Copy(std::span<const unsigned char>(static_cast<const unsigned char*>(access.data), size));
    }
    default: {
      // Currency, dates, decimals, 64-bit and unsigned integers: as a double,
      // which the 32-bit coercion then rounds and range-checks.
      HeldVariant number;
      HRESULT hr = VariantChangeType(&number.value, &plain, 0, VT_R8);
      if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
      if (FAILED(hr)) throw TypeMismatch();
      return number.value.dblVal;
    }
  }
}

void ToVariant(const Value& value, VARIANT* out) {
  VariantInit(out);
  switch (value.index()) {
    case 0:
      break;
    case 1:
      out->vt = VT_NULL;
      break;
    case 2:
      out->vt = VT_BOOL;
      out->boolVal = std::get<bool>(value) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case 3:
      out->vt = VT_I4;
      out->lVal = std::get<std::int32_t>(value);
      break;
    case 4:
      out->vt = VT_R8;
      out->dblVal = std::get<double>(value);
      break;
    case 5:
      out->bstrVal = ToBstr(std::get<Text>(value));
      out->vt = VT_BSTR;
      break;
    default: {
      const Bytes& bytes = std::get<Bytes>(value);
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
      if (!array) throw std::bad_alloc();
      if (!bytes.empty()) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) {
          SafeArrayDestroy(array);
          throw std::bad_alloc();
        }
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
      }
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = array;
    }
  }
}

// ------------------------------------------------------------------- platform

Win32Platform::Win32Platform(HMODULE module) : module_(module) {}
Win32Platform::~Win32Platform() = default;

const AnsiCodePage& Win32Platform::CodePage() const { return SystemCodePage(); }

Text Win32Platform::Lowercase(TextView text) const {
  Text lower(text);
  if (!lower.empty()) CharLowerBuffW(reinterpret_cast<LPWSTR>(lower.data()), static_cast<DWORD>(lower.size()));
  return lower;
}

Text Win32Platform::FormatNumber2(double value) const {
  // Round half away from zero to two decimals first, so that the locale
  // formatting only groups digits and places the separators.
  double cents = std::round(value * 100.0);
  if (!std::isfinite(cents) || std::fabs(cents) > 9.0e17) throw Fail(hr::Overflow);
  long long whole = static_cast<long long>(cents);
  bool negative = whole < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(whole) : whole;
  wchar_t digits[40];
  std::swprintf(digits, 40, L"%s%llu.%02llu", negative && magnitude != 0 ? L"-" : L"", magnitude / 100,
                magnitude % 100);

  std::wstring decimal = LocaleText(LOCALE_SDECIMAL, L".");
  std::wstring thousand = LocaleText(LOCALE_STHOUSAND, L",");
  std::wstring grouping = LocaleText(LOCALE_SGROUPING, L"3;0");
  NUMBERFMTW format = {};
  format.NumDigits = 2;
  format.LeadingZero = LocaleNumber(LOCALE_ILZERO, 1);
  format.Grouping = static_cast<UINT>(grouping.empty() ? 3 : grouping[0] - L'0');
  if (grouping.size() >= 3 && grouping[2] != L'0') format.Grouping = format.Grouping * 10 + (grouping[2] - L'0');
  format.lpDecimalSep = decimal.data();
  format.lpThousandSep = thousand.data();
  format.NegativeOrder = LocaleNumber(LOCALE_INEGNUMBER, 1);
  wchar_t buffer[80];
  int n = GetNumberFormatW(LOCALE_USER_DEFAULT, 0, digits, &format, buffer, 80);
  if (n <= 1) return Text(reinterpret_cast<const char16_t*>(digits));
  return Text(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(n - 1));
}

Text Win32Platform::ModulePath() const {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(module_, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw Fail(CodeOfWin32Error(GetLastError()));
    if (n < buffer.size()) return Text(reinterpret_cast<const char16_t*>(buffer.data()), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::int32_t Win32Platform::CoerceToInt32(const Value& value) const {
  VARIANT in;
  ToVariant(value, &in);
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = VariantChangeType(&out, &in, 0, VT_I4);
  VariantClear(&in);
  if (hr == DISP_E_OVERFLOW) throw Fail(hr::Overflow);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) throw Fail(hr::TypeMismatch);
  return static_cast<std::int32_t>(out.lVal);
}

Text Win32Platform::Describe(std::uint32_t code) const { return DescribeForUser(code); }

std::shared_ptr<FileSystem> Win32Platform::CreateFileSystem() {
  ComPtr<IDispatch> fso;
  Check(CoCreateInstance(kClsidFileSystemObject, nullptr, CLSCTX_INPROC_SERVER, kIidFileSystem3, fso.PutVoid()));
  return std::make_shared<ScriptingFileSystem>(std::move(fso));
}

void Win32Platform::WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) {
  bool created = false;
  HANDLE file = OpenNewFile(path, replace, created);
  // A partial file of our own is not left behind; one that was there is.
  auto fail = [&](DWORD error) {
    if (created) DeleteFileW(Wide(path));
    return Fail(CodeOfWin32Error(error));
  };
  const unsigned char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD written = 0;
    if (!WriteFile(file, next, chunk, &written, nullptr) || written == 0) {
      DWORD error = GetLastError();
      CloseHandle(file);
      throw fail(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
    }
    next += written;
    left -= written;
  }
  if (!CloseHandle(file)) throw fail(GetLastError());
}

std::shared_ptr<ScriptingContext> WrapScriptingContext(IScriptingContext* context,
                                                       std::shared_ptr<UploadProgress> progress) {
  return std::make_shared<AspContext>(context, std::move(progress));
}

}  // namespace pallun::win32
