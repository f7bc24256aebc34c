#include "component/com/progress_object.h"

#include <cmath>
#include <new>

#include "component/com/module.h"
#include "platform/win32/com.h"

namespace pallun::com {

namespace {

constexpr double kTicksPerSecond = 1e7;

std::uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

LONG Clamp(std::uint64_t value) { return static_cast<LONG>(std::min<std::uint64_t>(value, 0x7FFFFFFF)); }

}  // namespace

ProgressObject::ProgressObject() { AddModuleReference(); }
ProgressObject::~ProgressObject() = default;

HRESULT ProgressObject::Create(REFIID riid, void** out) {
  *out = nullptr;
  ProgressObject* object = new (std::nothrow) ProgressObject();
  if (!object) return E_OUTOFMEMORY;
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

HRESULT ProgressObject::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID__progress)) {
    *out = static_cast<_progress*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ProgressObject::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG ProgressObject::Release() {
  ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    delete this;
    ReleaseModuleReference();
  }
  return left;
}

HRESULT ProgressObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = ProgressTypeInfo() ? 1 : 0;
  return S_OK;
}

HRESULT ProgressObject::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  ITypeInfo* type_info = ProgressTypeInfo();
  if (!type_info) return TYPE_E_CANTLOADLIBRARY;
  type_info->AddRef();
  *info = type_info;
  return S_OK;
}

HRESULT ProgressObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* type_info = ProgressTypeInfo();
  if (!type_info) return TYPE_E_CANTLOADLIBRARY;
  return DispGetIDsOfNames(type_info, names, count, ids);
}

HRESULT ProgressObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* exception, UINT* bad_argument) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* type_info = ProgressTypeInfo();
  if (!type_info) return TYPE_E_CANTLOADLIBRARY;
  return DispInvoke(static_cast<_progress*>(this), type_info, id, flags, params, result, exception, bad_argument);
}

HRESULT ProgressObject::Read(BSTR ProgressID) {
  snapshot_ = win32::ReadProgress(win32::FromBstr(ProgressID));
  read_at_ = Now();
  return S_OK;
}

HRESULT ProgressObject::get_BytesRead(LONG* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = Clamp(snapshot_.bytes_read);
  return S_OK;
}

HRESULT ProgressObject::get_TotalBytes(LONG* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = Clamp(snapshot_.total_bytes);
  return S_OK;
}

HRESULT ProgressObject::get_Percent(LONG* pResult) {
  if (!pResult) return E_POINTER;
  if (snapshot_.done) {
    *pResult = 100;
  } else if (snapshot_.total_bytes == 0) {
    *pResult = 0;
  } else {
    *pResult = static_cast<LONG>(std::min<std::uint64_t>(snapshot_.bytes_read, snapshot_.total_bytes) * 100 /
                                 snapshot_.total_bytes);
  }
  return S_OK;
}

// Bytes a second since the start: to the end once ended, else to the moment
// of the snapshot.
double ProgressObject::Rate() const {
  if (snapshot_.started == 0) return 0;
  const std::uint64_t until = snapshot_.done || snapshot_.failed ? snapshot_.updated : read_at_;
  const double seconds = until > snapshot_.started ? (until - snapshot_.started) / kTicksPerSecond : 0;
  return seconds > 0 ? snapshot_.bytes_read / seconds : 0;
}

HRESULT ProgressObject::get_BytesPerSecond(double* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = Rate();
  return S_OK;
}

HRESULT ProgressObject::get_SecondsLeft(LONG* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = 0;
  const double rate = Rate();
  if (snapshot_.done || snapshot_.failed || rate <= 0 || snapshot_.bytes_read >= snapshot_.total_bytes) return S_OK;
  const double left = std::ceil((snapshot_.total_bytes - snapshot_.bytes_read) / rate);
  *pResult = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(left);
  return S_OK;
}

HRESULT ProgressObject::get_FileName(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(snapshot_.file_name.data()),
                               static_cast<UINT>(snapshot_.file_name.size()));
  return *pResult ? S_OK : E_OUTOFMEMORY;
}

HRESULT ProgressObject::get_Done(VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = snapshot_.done ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ProgressObject::get_Failed(VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = snapshot_.failed ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace pallun::com
