// The COM object behind "Pallun.progress": the _progress dual interface, a
// snapshot of one upload's progress read from the table that upload objects
// publish to (platform/win32/progress.h). IDispatch goes through the type
// library's description of _progress (DispInvoke, in ComObject).
#pragma once

#include <windows.h>

#include <cstdint>

#include "component/com/com_object.h"
#include "pallun.h"
#include "platform/win32/progress.h"

namespace pallun::com {

class ProgressObject final : public ComObject<ProgressObject, _progress, IID__progress, ProgressTypeInfo> {
 public:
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
  friend class ComObject;
  ProgressObject() = default;
  ~ProgressObject() = default;
  double Rate() const;

  win32::ProgressSnapshot snapshot_;
  std::uint64_t read_at_ = 0;  // when the snapshot was taken (FILETIME ticks)
};

}  // namespace pallun::com
