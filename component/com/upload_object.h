// The COM object behind "Pallun.upload": the _upload dual interface over the
// portable `upload` class. Every vtable method converts automation types to
// the core's, runs the member, and turns a failure that reaches the page into
// its HRESULT with error information; no C++ exception leaves a method.
#pragma once

#include <windows.h>

#include <memory>

#include "component/com/com_object.h"
#include "component/upload.h"
#include "pallun.h"
#include "platform/win32/progress.h"

namespace pallun::com {

class UploadObject final : public ComObject<UploadObject, _upload, IID__upload, UploadTypeInfo>,
                           public ISupportErrorInfo {
 public:
  // IUnknown for both interfaces: ComObject's, which ISupportErrorInfo's
  // must reach too.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return ComObject::QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }

  // IDispatch: names and type information from the type library; Invoke
  // takes arguments the way script engines pass them (see dispatch.cpp).
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_argument) override;

  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // _upload
  HRESULT STDMETHODCALLTYPE OnStartPage(IScriptingContext** PassedScriptingcontext) override;
  HRESULT STDMETHODCALLTYPE OnEndPage() override;
  HRESULT STDMETHODCALLTYPE put_AllowExts(BSTR strExts) override;
  HRESULT STDMETHODCALLTYPE put_MaxSize(LONG lngNewMaxSize) override;
  HRESULT STDMETHODCALLTYPE put_TempPath(BSTR varTempPath) override;
  HRESULT STDMETHODCALLTYPE put_UpTo(BSTR varNewPath) override;
  HRESULT STDMETHODCALLTYPE GetInfo() override;
  HRESULT STDMETHODCALLTYPE Save(BSTR* varFormName, VARIANT_BOOL IsOverWriteIt, BSTR strNewFileName,
                                 VARIANT_BOOL* pResult) override;
  HRESULT STDMETHODCALLTYPE SaveAll(VARIANT_BOOL IsOverWriteIt, VARIANT_BOOL* pResult) override;
  HRESULT STDMETHODCALLTYPE FileName(BSTR* varFormName, BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE FileSize(BSTR* varFormName, LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE FileExt(BSTR* varFormName, BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE Request(BSTR* varFormName, VARIANT* pResult) override;
  HRESULT STDMETHODCALLTYPE FieldName(VARIANT* lngIndex, BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE Errors(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_CurrError(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Fields(LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Files(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_AppPath(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Copyright(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Help(BSTR* pResult) override;

 private:
  friend class ComObject;
  UploadObject();
  ~UploadObject();

  // The second interface, for ComObject::QueryInterface.
  void* OtherInterface(REFIID riid);

  // Runs `body`, mapping whatever it throws to an HRESULT with error info.
  template <class Body>
  HRESULT Run(Body&& body) noexcept;

  upload core_;
  // What GetInfo publishes for a progress page, when the page asks for it.
  std::shared_ptr<win32::UploadProgress> progress_;
};

}  // namespace pallun::com
