// PallunTestContext.dll: the page context of the Wine tests. One object of
// class PallunTest.Context is, toward the component, the IScriptingContext a
// web server passes to OnStartPage; toward the test page it is a control
// interface (IContextControl) that supplies the body and the session and
// writes one JSON result line per step.
//
// The Request serves the body the way the web server does and the way the
// Linux page runner's BodyRequest does: TotalBytes is the body's size, and
// each BinaryRead returns the next bytes, at most as many as asked, and sets
// the count to the number returned; once the body is used up a read returns
// an empty array (lower bound 0) and a count of 0.
#include <initguid.h>

#include "PallunTestContext.h"

// After the interfaces' header, which brings windows.h.
#include <psapi.h>

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "json_line.h"

namespace pallun_test {

// ModulePath passes this handle to GetModuleFileNameW, where null means the running program, so it
// has to hold this DLL's handle before the first type library is loaded.
HINSTANCE g_module = nullptr;
LONG g_live = 0;  // objects and server locks; the DLL may unload at 0

namespace {

// GetModuleFileNameW returns the buffer size when the path did not fit, so n equal to the size
// means truncated: the buffer doubles and the call repeats. A shorter n is the real length without
// the terminator. A failed call gives 0 and so an empty path.
std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The type libraries in this DLL: TYPELIB 1 is our own, TYPELIB 2 the
// stand-in ASP library; both are loaded once and kept.
ITypeLib* LoadedLibrary(int resource) {
  static ITypeLib* libraries[3] = {};
  if (!libraries[resource]) {
    std::wstring path = ModulePath();
    // LoadTypeLibEx takes a resource number after the file name: for resource 2 the path ends in
    // ".dll\2". Without a suffix it loads the first library, which is why resource 1 adds none.
    if (resource != 1) path += L"\\" + std::to_wstring(resource);
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &libraries[resource]))) return nullptr;
  }
  return libraries[resource];
}

// The type information of an interface, looked up once and kept.
ITypeInfo* TypeInfoOf(REFIID iid, int resource) {
  struct Entry {
    IID iid;
    ITypeInfo* info;
  };
  static std::vector<Entry> found;
  for (const Entry& entry : found) {
    if (entry.iid == iid) return entry.info;
  }
  ITypeLib* library = LoadedLibrary(resource);
  ITypeInfo* info = nullptr;
  if (!library || FAILED(library->GetTypeInfoOfGuid(iid, &info))) return nullptr;
  found.push_back({iid, info});
  return info;
}

// A failure with a description the script shows in Err.Description.
HRESULT Fail(HRESULT hr, const std::wstring& description, REFIID iid) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(L"PallunTest.Context"));
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      // SetErrorInfo takes its own reference to the object, so both local references are released
      // afterwards.
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

HRESULT FailWin32(const std::wstring& what, const std::wstring& path, REFIID iid) {
  // The error code is taken before the message is built, since the string work may allocate and
  // change the thread's last error.
  const DWORD error = GetLastError();
  return Fail(HRESULT_FROM_WIN32(error), what + L" '" + path + L"' (error " + std::to_wstring(error) + L")", iid);
}

// A null BSTR counts as an empty string. The stored length is used, not the first null character,
// so embedded nulls survive.
std::wstring FromBstr(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }

HRESULT ReadWholeFile(const std::wstring& path, std::vector<unsigned char>& out, REFIID iid) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailWin32(L"cannot open", path, iid);
  LARGE_INTEGER size{};
  // The limit 0x7FFFFFFF is the largest LONG. It keeps the size within what get_TotalBytes can
  // report and what a single DWORD read count can hold.
  if (!GetFileSizeEx(file, &size) || size.QuadPart > 0x7FFFFFFF) {
    CloseHandle(file);
    return Fail(E_FAIL, L"cannot take the size of '" + path + L"'", iid);
  }
  out.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD done = 0;
  // ReadFile may return fewer bytes than asked, so the loop goes on until the buffer is full. An
  // empty file skips it and succeeds. A read of 0 bytes before the end, as when the file shrank,
  // counts as a failure, since it would otherwise loop forever.
  while (done < out.size()) {
    DWORD got = 0;
    if (!ReadFile(file, out.data() + done, static_cast<DWORD>(out.size() - done), &got, nullptr) || got == 0) {
      CloseHandle(file);
      return FailWin32(L"cannot read", path, iid);
    }
    done += got;
  }
  CloseHandle(file);
  return S_OK;
}

// What the page context's parts share: the body, the read position, the
// session identifier.
struct PageState {
  std::vector<unsigned char> body;
  // A body read from a file as it is asked for (StreamBody) instead.
  HANDLE stream = INVALID_HANDLE_VALUE;
  std::size_t stream_size = 0;
  std::size_t position = 0;
  std::wstring session;
  // Empty means no limit besides the count asked for and what is left of the body.
  std::vector<std::size_t> pieces;  // the most each read hands out, in turn
  std::size_t next_piece = 0;
  DWORD delay = 0;  // milliseconds each read waits
  std::wstring query;

  ~PageState() {
    if (stream != INVALID_HANDLE_VALUE) CloseHandle(stream);
  }
  std::size_t size() const { return stream != INVALID_HANDLE_VALUE ? stream_size : body.size(); }
  // Copies `count` bytes from the read position; false when the file fails.
  bool Copy(unsigned char* into, std::size_t count) {
    if (stream == INVALID_HANDLE_VALUE) {
      std::copy_n(body.data() + position, count, into);
      return true;
    }
    std::size_t done = 0;
    while (done < count) {
      // The OVERLAPPED structure carries an explicit file offset, split into its low and high 32
      // bits, so the read follows position and not the handle's own file pointer. Setting position
      // to 0 is then enough to start over.
      OVERLAPPED at = {};
      const unsigned long long offset = position + done;
      at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD got = 0;
      if (!ReadFile(stream, into + done, static_cast<DWORD>(count - done), &got, &at) || got == 0) return false;
      done += got;
    }
    return true;
  }
};

// The value of `key` in a query string "a=1&b=2" (no decoding: the tests'
// keys and values are plain), several values joined by ", " as ASP joins
// them; empty when the key is absent.
std::wstring QueryValue(const std::wstring& query, const std::wstring& key) {
  std::wstring found;
  std::size_t at = 0;
  // When the last pair is done, end is query.size() and at becomes one more, which ends the loop.
  // An empty query makes one pass over an empty pair and finds nothing.
  while (at <= query.size()) {
    std::size_t end = query.find(L'&', at);
    if (end == std::wstring::npos) end = query.size();
    const std::wstring pair = query.substr(at, end - at);
    const std::size_t equals = pair.find(L'=');
    if (equals != std::wstring::npos && _wcsicmp(pair.substr(0, equals).c_str(), key.c_str()) == 0) {
      if (!found.empty()) found += L", ";
      found += pair.substr(equals + 1);
    }
    at = end + 1;
  }
  return found;
}

// Request.QueryString: a collection whose default member gives the whole
// query string without a key and the key's value with one.
class QueryCollection final : public IDispatch {
 public:
  // Takes a copy of the query, so a later put_QueryString does not change a collection the script
  // already holds.
  explicit QueryCollection(std::wstring query) : query_(std::move(query)) { InterlockedIncrement(&g_live); }
  ~QueryCollection() { InterlockedDecrement(&g_live); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out) *out = nullptr;
    return DISP_E_BADINDEX;
  }
  // Item is the one name known here, and it maps to the default member, so QueryString("a") and
  // QueryString.Item("a") reach the same code in Invoke.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count == 1 && _wcsicmp(names[0], L"Item") == 0) {
      ids[0] = DISPID_VALUE;
      return S_OK;
    }
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // Hand-written dispatch without type information. The call flags are ignored, so a method call
  // and a property read give the same answer.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs > 1) return DISP_E_BADPARAMCOUNT;
    std::wstring value = query_;
    if (params->cArgs == 1) {
      VARIANT key;
      VariantInit(&key);
      // The key may be of any type that converts to a string: the number 5 looks up "5". The
      // converted copy belongs to this call and is cleared after the lookup.
      if (FAILED(VariantChangeType(&key, &params->rgvarg[0], 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
      value = QueryValue(query_, FromBstr(key.bstrVal));
      VariantClear(&key);
    }
    if (!result) return S_OK;
    V_VT(result) = VT_BSTR;
    V_BSTR(result) = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return V_BSTR(result) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring query_;
  LONG refs_ = 1;
};

// The range gives exactly nine digits with no leading zero.
std::wstring RandomSessionId() {
  std::random_device device;
  std::uniform_int_distribution<int> digits(100000000, 999999999);
  return std::to_wstring(digits(device));
}

// IUnknown with a reference count, and IDispatch through the interface's
// type information (DispInvoke: the vtable does the work).
template <class Interface>
class Dispatched : public Interface {
 public:
  Dispatched(REFIID iid, int resource) : iid_(iid), resource_(resource) { InterlockedIncrement(&g_live); }
  // Virtual because Release deletes through this base, and the derived parts, such as the shared
  // page state, must be destroyed too.
  virtual ~Dispatched() { InterlockedDecrement(&g_live); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = Info() ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* info = Info();
    if (!info) return TYPE_E_ELEMENTNOTFOUND;
    info->AddRef();
    *out = info;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    ITypeInfo* info = Info();
    return info ? DispGetIDsOfNames(info, names, count, ids) : TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_arg) override {
    ITypeInfo* info = Info();
    if (!info) return TYPE_E_ELEMENTNOTFOUND;
    // DispInvoke takes an untyped pointer and calls through the vtable slot that the type
    // information gives. The pointer must therefore be exactly the interface described by info,
    // and the order of members in the class's interface must match the type library.
    return DispInvoke(static_cast<Interface*>(this), info, id, flags, params, result, exception, bad_arg);
  }

 protected:
  ITypeInfo* Info() {
    // The lookup waits until type information is first needed, so creating an object loads no
    // library. The pointer is borrowed from TypeInfoOf's list, which is why no destructor releases
    // it.
    if (!info_) info_ = TypeInfoOf(iid_, resource_);
    return info_;
  }

  // A reference, not a copy: the IID passed to the constructor must outlive the object. The
  // classes here pass the interfaces' global constants.
  const IID& iid_;
  int resource_;
  LONG refs_ = 1;
  ITypeInfo* info_ = nullptr;
};

// These are TYPELIB resource numbers and go to LoadedLibrary as they are, so they have to match
// the DLL's resources.
constexpr int kOwnLibrary = 1;
constexpr int kAspLibrary = 2;

class Request final : public Dispatched<IRequest> {
 public:
  explicit Request(std::shared_ptr<PageState> state)
      : Dispatched(IID_IRequest, kAspLibrary), state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE get_Item(BSTR, IDispatch** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE get_QueryString(IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) QueryCollection(state_->query);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_Form(IDispatch** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE get_Body(IDispatch** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE get_ServerVariables(IDispatch** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE get_ClientCertificate(IDispatch** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE get_Cookies(IDispatch** out) override { return NotHere(out); }

  // Reports the size of the whole body, not what is left to read. The cast fits because LoadBody
  // and StreamBody both refuse files above 0x7FFFFFFF bytes.
  HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* total) override {
    if (!total) return E_POINTER;
    *total = static_cast<LONG>(state_->size());
    return S_OK;
  }

  // Works out how many bytes to return, copies them into a new byte array, writes the number back
  // into the caller's count and only then moves the position. With a body of 10 bytes, piece sizes
  // 4 and 3 and a count of 100 each time, successive reads return 4, 3, 3 and 0 bytes.
  HRESULT STDMETHODCALLTYPE BinaryRead(VARIANT* count, VARIANT* result) override {
    if (!count || !result) return E_POINTER;
    // A script variable arrives as a VARIANT that refers to another VARIANT. The loop follows
    // these references to the innermost one, so the count is written back into the script's own
    // variable and not into the wrapper.
    VARIANT* slot = count;
    while (V_VT(slot) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(slot)) slot = V_VARIANTREF(slot);
    VARIANT asked;
    VariantInit(&asked);
    HRESULT hr = VariantChangeType(&asked, slot, 0, VT_I4);
    if (FAILED(hr)) return hr;
    if (state_->delay) Sleep(state_->delay);
    // Cannot wrap below zero: the position grows by at most what is left, and loading another body
    // sets it back to 0.
    const std::size_t left = state_->size() - state_->position;
    long long most = std::min<long long>(V_I4(&asked), static_cast<long long>(left));
    if (!state_->pieces.empty()) {
      most = std::min<long long>(most, static_cast<long long>(state_->pieces[state_->next_piece]));
      // The sizes are used in rotation, and the turn advances on each read that gets this far,
      // even if it returns fewer bytes than its piece allows.
      state_->next_piece = (state_->next_piece + 1) % state_->pieces.size();
    }
    // A negative count is treated as 0 and gives an empty array.
    const LONG wanted = static_cast<LONG>(std::max<long long>(0, most));

    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(wanted));
    if (!array) return E_OUTOFMEMORY;
    if (wanted > 0) {
      void* data = nullptr;
      SafeArrayAccessData(array, &data);
      const bool copied = state_->Copy(static_cast<unsigned char*>(data), static_cast<std::size_t>(wanted));
      SafeArrayUnaccessData(array);
      if (!copied) {
        // The count and the position are still untouched here, so a failed read consumes no bytes.
        SafeArrayDestroy(array);
        return E_FAIL;
      }
    }
    // The count tells how many bytes came back.
    if (V_VT(slot) == (VT_BYREF | VT_I4)) {
      *V_I4REF(slot) = wanted;
    } else {
      // The caller's variable may hold another type, such as a string "100"; its old value is
      // released before the LONG is stored.
      VariantClear(slot);
      V_VT(slot) = VT_I4;
      V_I4(slot) = wanted;
    }
    state_->position += static_cast<std::size_t>(wanted);
    V_VT(result) = VT_ARRAY | VT_UI1;
    // The array now belongs to the caller through result, which is overwritten without being
    // cleared first.
    V_ARRAY(result) = array;
    return S_OK;
  }

 private:
  // Shared answer for the Request members the tests' page context does not offer: a null object
  // together with E_NOTIMPL.
  static HRESULT NotHere(IDispatch** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  std::shared_ptr<PageState> state_;
};

class Session final : public Dispatched<ISessionObject> {
 public:
  explicit Session(std::shared_ptr<PageState> state)
      : Dispatched(IID_ISessionObject, kAspLibrary), state_(std::move(state)) {}
  // Reads the shared state at each call, so an identifier set through the Context shows up in a
  // Session object handed out earlier.
  HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* id) override {
    if (!id) return E_POINTER;
    *id = SysAllocStringLen(state_->session.data(), static_cast<UINT>(state_->session.size()));
    return *id ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<PageState> state_;
};

class Server final : public Dispatched<IServer> {
 public:
  Server() : Dispatched(IID_IServer, kAspLibrary) {}
  HRESULT STDMETHODCALLTYPE get_ScriptTimeout(LONG* seconds) override {
    if (!seconds) return E_POINTER;
    *seconds = 90;
    return S_OK;
  }
};

// ScriptingFace holds a Context by reference, while its methods call into Context, so their bodies
// come after the full class.
class Context;

// The IScriptingContext face of a Context; its identity is the Context's.
class ScriptingFace final : public IScriptingContext {
 public:
  explicit ScriptingFace(Context& outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_arg) override;
  HRESULT STDMETHODCALLTYPE get_Request(IRequest** out) override;
  HRESULT STDMETHODCALLTYPE get_Response(IDispatch** out) override;
  HRESULT STDMETHODCALLTYPE get_Server(IServer** out) override;
  HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** out) override;
  HRESULT STDMETHODCALLTYPE get_Application(IDispatch** out) override;

 private:
  ITypeInfo* Info() {
    if (!info_) info_ = TypeInfoOf(IID_IScriptingContext, kAspLibrary);
    return info_;
  }
  Context& outer_;
  ITypeInfo* info_ = nullptr;
};

class Context final : public Dispatched<IContextControl> {
 public:
  // Members are initialized in the order of their declaration, so state_ has to stay declared
  // ahead of request_ and session_, which copy it. The face just stores the reference to the
  // unfinished Context and does not call into it yet.
  Context()
      : Dispatched(IID_IContextControl, kOwnLibrary),
        state_(std::make_shared<PageState>()),
        face_(*this),
        request_(new Request(state_)),
        session_(new Session(state_)),
        server_(new Server()) {
    state_->session = RandomSessionId();
  }
  // Drops the Context's own references. A Request or Session still held elsewhere lives on with
  // the shared state.
  ~Context() override {
    request_->Release();
    session_->Release();
    server_->Release();
    if (log_ != INVALID_HANDLE_VALUE) CloseHandle(log_);
  }

  // Only IScriptingContext is answered with the face. IUnknown falls through to the base whichever
  // interface was asked, so both give the same IUnknown pointer, as COM identity requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out && iid == IID_IScriptingContext) {
      *out = static_cast<IScriptingContext*>(&face_);
      AddRef();
      return S_OK;
    }
    return Dispatched::QueryInterface(iid, out);
  }

  HRESULT STDMETHODCALLTYPE LoadBody(BSTR path) override {
    std::vector<unsigned char> body;
    // The file is read completely into a local buffer first, so a failure leaves the current body,
    // stream and position as they were.
    HRESULT hr = ReadWholeFile(FromBstr(path), body, IID_IContextControl);
    if (FAILED(hr)) return hr;
    state_->body = std::move(body);
    if (state_->stream != INVALID_HANDLE_VALUE) CloseHandle(state_->stream);
    // Resetting the handle is what makes size() and Copy use the body in memory again.
    state_->stream = INVALID_HANDLE_VALUE;
    state_->position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StreamBody(BSTR path) override {
    // The new file is opened and measured before the old source is given up, so a failure changes
    // nothing. The handle stays open for later reads, and with read sharing alone nobody can open
    // the file for writing meanwhile.
    HANDLE file = CreateFileW(FromBstr(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FailWin32(L"cannot open", FromBstr(path), IID_IContextControl);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart > 0x7FFFFFFF) {
      CloseHandle(file);
      return Fail(E_FAIL, L"cannot take the size of '" + FromBstr(path) + L"'", IID_IContextControl);
    }
    if (state_->stream != INVALID_HANDLE_VALUE) CloseHandle(state_->stream);
    state_->body.clear();
    state_->stream = file;
    state_->stream_size = static_cast<std::size_t>(size.QuadPart);
    state_->position = 0;
    return S_OK;
  }
  // Parses the whole list before storing it, so a bad entry keeps the earlier sizes. "4,3" gives
  // the pieces 4 and 3; an empty string removes the limit; "4,,3" is refused for its empty entry.
  HRESULT STDMETHODCALLTYPE put_PieceSizes(BSTR sizes) override {
    std::vector<std::size_t> pieces;
    const std::wstring text = FromBstr(sizes);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(L',', at);
      if (end == std::wstring::npos) end = text.size();
      const std::wstring number = text.substr(at, end - at);
      if (number.empty() || number.find_first_not_of(L"0123456789") != std::wstring::npos || number.size() > 9)
        return Fail(E_INVALIDARG, L"PieceSizes takes numbers separated by commas", IID_IContextControl);
      // Nothing but one to nine digits gets here, so the value is at most 999999999 and stoul
      // neither throws nor overflows.
      const std::size_t n = std::stoul(number);
      if (n == 0) return Fail(E_INVALIDARG, L"a piece holds at least one byte", IID_IContextControl);
      pieces.push_back(n);
      at = end + 1;
    }
    state_->pieces = std::move(pieces);
    // The rotation starts over with the new list; an old index could lie beyond its end.
    state_->next_piece = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ReadDelay(LONG milliseconds) override {
    state_->delay = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
    return S_OK;
  }
  // A value of 1 for which asks for the peak working set, any other for the current one. The
  // figures cover the whole process. A double holds byte counts beyond the range of a LONG.
  HRESULT STDMETHODCALLTYPE get_Memory(LONG which, double* bytes) override {
    if (!bytes) return E_POINTER;
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
      return Fail(E_FAIL, L"GetProcessMemoryInfo failed", IID_IContextControl);
    *bytes = static_cast<double>(which == 1 ? counters.PeakWorkingSetSize : counters.WorkingSetSize);
    return S_OK;
  }
  // This member hides the Windows function of the same name inside the class, so the body needs
  // the leading colons; without them it would call itself. A negative time is taken as 0.
  HRESULT STDMETHODCALLTYPE Sleep(LONG milliseconds) override {
    ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_QueryString(BSTR query) override {
    state_->query = FromBstr(query);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_SessionID(BSTR id) override {
    state_->session = FromBstr(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* id) override { return session_->get_SessionID(id); }

  // Reads a list of <length>:<text> entries in little-endian UTF-16. Lengths count 16-bit units,
  // so a text may itself contain digits, colons or line breaks. "2:ab3:x:y" gives "ab" and "x:y".
  // The file must begin with a digit, so one with a byte order mark is refused.
  HRESULT STDMETHODCALLTYPE LoadTexts(BSTR path) override {
    std::vector<unsigned char> bytes;
    HRESULT hr = ReadWholeFile(FromBstr(path), bytes, IID_IContextControl);
    if (FAILED(hr)) return hr;
    const std::size_t units = bytes.size() / 2;
    std::wstring all(units, L'\0');
    for (std::size_t i = 0; i < units; ++i) all[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    std::vector<std::wstring> texts;
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t length = 0;
      std::size_t digits = 0;
      while (at < all.size() && all[at] >= L'0' && all[at] <= L'9') {
        length = length * 10 + (all[at++] - L'0');
        ++digits;
      }
      // The order of the tests matters: the position is known to be inside the string before the
      // colon is looked at and before the remaining length is subtracted. A length running past
      // the end is an error, not a shortened text.
      if (!digits || at >= all.size() || all[at] != L':' || all.size() - at - 1 < length)
        return Fail(E_INVALIDARG, L"the texts file is not a list of <length>:<text>", IID_IContextControl);
      texts.emplace_back(all, at + 1, length);
      // Skips the colon and the text. In "2:ab3:x:y" the first colon is at 1, so the next entry
      // starts at 1 + 1 + 2 = 4.
      at += 1 + length;
    }
    // Replaced only once the whole file has parsed; an error keeps the earlier texts.
    texts_ = std::move(texts);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Text(LONG index, BSTR* text) override {
    if (!text) return E_POINTER;
    // Indexes start at 0. The negative test comes before the cast, which would turn -1 into a huge
    // number.
    if (index < 0 || static_cast<std::size_t>(index) >= texts_.size()) {
      *text = nullptr;
      return Fail(DISP_E_BADINDEX, L"no text " + std::to_wstring(index), IID_IContextControl);
    }
    const std::wstring& t = texts_[index];
    *text = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE OpenLog(BSTR path) override {
    // The earlier log is closed first, because it was opened without write sharing and opening the
    // same path again would fail. CREATE_ALWAYS then empties an existing file.
    if (log_ != INVALID_HANDLE_VALUE) CloseHandle(log_);
    log_ = CreateFileW(FromBstr(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log_ == INVALID_HANDLE_VALUE) return FailWin32(L"cannot create", FromBstr(path), IID_IContextControl);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Record(BSTR step, VARIANT value) override {
    // Nothing is appended here: the line goes to the file exactly as ResultLine returns it.
    return Write(ResultLine(FromBstr(step), value));
  }
  HRESULT STDMETHODCALLTYPE RecordError(BSTR step, LONG number, BSTR description) override {
    return Write(ErrorLine(FromBstr(step), number, FromBstr(description)));
  }

  HRESULT STDMETHODCALLTYPE get_CodePage(LONG* codepage) override {
    if (!codepage) return E_POINTER;
    *codepage = static_cast<LONG>(GetACP());
    return S_OK;
  }
  // Gives a late-bound page script the same face that QueryInterface returns for
  // IScriptingContext. The reference is counted on the Context.
  HRESULT STDMETHODCALLTYPE get_Page(IScriptingContext** out) override {
    if (!out) return E_POINTER;
    *out = &face_;
    AddRef();
    return S_OK;
  }

  // This and the two accessors below return borrowed pointers; Hand adds the reference when one
  // goes out to a caller.
  Request* request() const { return request_; }
  Session* session() const { return session_; }
  Server* server() const { return server_; }

 private:
  HRESULT Write(const std::string& line) {
    if (log_ == INVALID_HANDLE_VALUE) return Fail(E_UNEXPECTED, L"OpenLog was not called", IID_IContextControl);
    DWORD done = 0;
    // A write of fewer bytes than the line holds is also reported as an error, so a cut-off result
    // line does not pass unnoticed.
    if (!WriteFile(log_, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) || done != line.size())
      return Fail(E_FAIL, L"cannot write the result file", IID_IContextControl);
    return S_OK;
  }

  std::shared_ptr<PageState> state_;
  ScriptingFace face_;
  Request* request_;
  Session* session_;
  Server* server_;
  std::vector<std::wstring> texts_;
  HANDLE log_ = INVALID_HANDLE_VALUE;
};

HRESULT ScriptingFace::QueryInterface(REFIID iid, void** out) { return outer_.QueryInterface(iid, out); }
ULONG ScriptingFace::AddRef() { return outer_.AddRef(); }
ULONG ScriptingFace::Release() { return outer_.Release(); }

HRESULT ScriptingFace::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = Info() ? 1 : 0;
  return S_OK;
}
HRESULT ScriptingFace::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // Info fills info_ on the first call, so the lines after it can use the member directly.
  if (!Info()) return TYPE_E_ELEMENTNOTFOUND;
  info_->AddRef();
  *out = info_;
  return S_OK;
}
HRESULT ScriptingFace::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return Info() ? DispGetIDsOfNames(info_, names, count, ids) : TYPE_E_ELEMENTNOTFOUND;
}
HRESULT ScriptingFace::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* exception, UINT* bad_arg) {
  if (!Info()) return TYPE_E_ELEMENTNOTFOUND;
  // The face must be passed here, not the Context: the type information describes
  // IScriptingContext, whose vtable differs from that of the control interface.
  return DispInvoke(static_cast<IScriptingContext*>(this), info_, id, flags, params, result, exception, bad_arg);
}

template <class T, class I>
HRESULT Hand(T* object, I** out) {
  if (!out) return E_POINTER;
  object->AddRef();
  *out = object;
  return S_OK;
}

HRESULT ScriptingFace::get_Request(IRequest** out) { return Hand(outer_.request(), out); }
HRESULT ScriptingFace::get_Server(IServer** out) { return Hand(outer_.server(), out); }
HRESULT ScriptingFace::get_Session(ISessionObject** out) { return Hand(outer_.session(), out); }
HRESULT ScriptingFace::get_Response(IDispatch** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT ScriptingFace::get_Application(IDispatch** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// One static object serves all callers, so its counts are fixed and it is never deleted. Holding
// the factory does not raise g_live; LockServer does that.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // a static object
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Context* context = new (std::nothrow) Context();
    if (!context) return E_OUTOFMEMORY;
    HRESULT hr = context->QueryInterface(iid, out);
    // Drops the creator's reference. If QueryInterface succeeded, the count goes from 2 to 1 and
    // the caller owns the object; if it failed, it goes from 1 to 0 and the object is deleted.
    context->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      InterlockedIncrement(&g_live);
    else
      InterlockedDecrement(&g_live);
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

// Clears the output before the class is checked, so a caller asking for another class gets a null
// pointer along with the error.
HRESULT GetFactory(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_Context) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

}  // namespace pallun_test
