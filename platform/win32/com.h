// Small COM helpers shared by the Windows platform layer and the COM server:
// an owning interface pointer, BSTR <-> Text, and HRESULT -> Failure.
#pragma once

// windows.h first: oleauto.h needs its definitions.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <new>
#include <utility>

#include "platform/types.h"

namespace pallun::win32 {

// Holds one counted reference on an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held, then exposes the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

inline const WCHAR* Wide(const Text& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

// The whole BSTR, embedded NULs included; a null BSTR is empty text.
inline Text FromBstr(BSTR value) {
  if (!value) return Text();
  return Text(reinterpret_cast<const char16_t*>(value), SysStringLen(value));
}

// A new BSTR holding exactly `text`; throws std::bad_alloc when out of memory.
inline BSTR ToBstr(TextView text) {
  BSTR value = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
  if (!value) throw std::bad_alloc();
  return value;
}

// Owns a BSTR for the length of a call.
class Bstr {
 public:
  explicit Bstr(TextView text) : value_(ToBstr(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// The runtime failure code a Win32 error stands for, as the scripting
// runtime reports file errors (53 file not found, 70 permission denied, ...);
// other errors keep their HRESULT form.
std::uint32_t CodeOfWin32Error(DWORD error);

// The same mapping for an HRESULT that carries a Win32 error; runtime codes
// (0x800A....) and other HRESULTs are kept as they are.
std::uint32_t NormalizeCode(HRESULT hr);

// A Failure for a failed COM call, carrying the callee's HRESULT as it is:
// the error information the callee set, when it set any, else the standard
// description of the code.
Failure FailureOf(HRESULT hr);

// A Failure for a failed file operation called through IDispatch::Invoke
// (EXCEPINFO as Invoke fills it): Win32 errors become the runtime's file
// failure codes (NormalizeCode), so pages see the same codes from every
// file system.
Failure FileFailureOf(HRESULT hr, EXCEPINFO& info);

// Throws FailureOf(hr) when hr is a failure.
inline void Check(HRESULT hr) {
  if (FAILED(hr)) {
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    throw FailureOf(hr);
  }
}

// The language of failure descriptions: Chinese when the user's UI language is.
Text DescribeForUser(std::uint32_t code);

}  // namespace pallun::win32
