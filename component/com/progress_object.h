// The COM object behind "Pallun.progress": the _progress dual interface, a
// snapshot of one upload's progress read from the table that upload objects
// publish to (platform/win32/progress.h). IDispatch goes through the type
// library's description of _progress (DispInvoke).
#pragma once

#include <windows.h>

#include <atomic>

#include "pallun.h"
#include "platform/win32/progress.h"

namespace pallun::com {

class ProgressObject final : public _progress {
 public:
  // Makes a new object (reading as an unknown identifier) and queries it for `riid`.
  static HRESULT Create(REFIID riid, void** out);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_argument) override;

  // _progress
  HRESULT STDMETHODCALLTYPE Read(BSTR ProgressID) override;
  HRESULT STDMETHODCALLTYPE get_BytesRead(LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Percent(LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE get_BytesPerSecond(double* pResult) override;
  HRESULT STDMETHODCALLTYPE get_SecondsLeft(LONG* pResult) override;
  HRESULT STDMETHODCALLTYPE get_FileName(BSTR* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Done(VARIANT_BOOL* pResult) override;
  HRESULT STDMETHODCALLTYPE get_Failed(VARIANT_BOOL* pResult) override;

 private:
  ProgressObject();
  ~ProgressObject();
  double Rate() const;

  std::atomic<ULONG> references_{1};
  win32::ProgressSnapshot snapshot_;
  std::uint64_t read_at_ = 0;  // when the snapshot was taken (FILETIME ticks)
};

}  // namespace pallun::com
