// A page's objects, implemented in the client itself: the ScriptingContext
// that OnStartPage receives and the Request, Session and Server objects it
// hands out. They follow the vtables of asp.h; their dispatch parts are empty
// because the component calls them through the vtable. Each counts its
// references, so a test sees exactly what the component holds.
#pragma once

#include <string>

#include "com.h"

namespace client {

template <class I>
class PageObject : public I {
 public:
  virtual ~PageObject() = default;

  ULONG refs() const { return refs_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(I)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 1;
};

// The Request object: serves `body` through TotalBytes and BinaryRead.
class PageRequest : public PageObject<IRequest> {
 public:
  explicit PageRequest(std::string body) : body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE get_Item(BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_QueryString(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Form(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Body(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ServerVariables(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ClientCertificate(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cookies(IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* total) override;
  HRESULT STDMETHODCALLTYPE BinaryRead(VARIANT* count, VARIANT* bytes) override;

 private:
  std::string body_;
  std::size_t read_ = 0;
};

class PageSession : public PageObject<ISessionObject> {
 public:
  HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* id) override {
    *id = SysAllocString(L"718293645");
    return S_OK;
  }
};

class PageServer : public PageObject<IServer> {
 public:
  HRESULT STDMETHODCALLTYPE get_ScriptTimeout(LONG* seconds) override {
    *seconds = 90;
    return S_OK;
  }
};

// The ScriptingContext. Each getter can be made to fail with a given HRESULT.
class PageContext : public PageObject<IScriptingContext> {
 public:
  explicit PageContext(std::string body);
  ~PageContext() override;

  PageRequest* request;
  PageSession* session;
  PageServer* server;
  HRESULT fail_request = S_OK, fail_session = S_OK, fail_server = S_OK;

  HRESULT STDMETHODCALLTYPE get_Request(IRequest** out) override { return Hand(request, fail_request, out); }
  HRESULT STDMETHODCALLTYPE get_Response(IDispatch** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Server(IServer** out) override { return Hand(server, fail_server, out); }
  HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** out) override { return Hand(session, fail_session, out); }
  HRESULT STDMETHODCALLTYPE get_Application(IDispatch** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  template <class T, class I>
  static HRESULT Hand(T* object, HRESULT failure, I** out) {
    *out = nullptr;
    if (FAILED(failure)) return failure;
    object->AddRef();
    *out = object;
    return S_OK;
  }
};

// A multipart/form-data body as a browser posts it.
struct FormPart {
  std::string name;
  std::string file_name;  // empty for a text field
  std::string data;
};
std::string MultipartBody(const std::initializer_list<FormPart>& parts);

}  // namespace client
