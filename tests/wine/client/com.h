// Small helpers for calling PallunUP.dll the way a COM client does: owned
// interface pointers, BSTRs and VARIANTs, and the DLL itself loaded by path.
#pragma once

// windows.h first: oleauto.h needs its definitions.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <string>
#include <utility>

#include "pallun.h"

namespace client {

// An owned interface pointer (one reference).
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller already holds.
  explicit Com(T* p) : p_(p) {}
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held, then hands out the slot.
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  template <class U>
  HRESULT As(Com<U>& out) const {
    return p_->QueryInterface(__uuidof(U), out.put_void());
  }

 private:
  T* p_ = nullptr;
};

// An owned BSTR.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const wchar_t* s) : b_(SysAllocString(s)) {}
  Bstr(const std::wstring& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  Bstr(const Bstr& o) : b_(o.b_ ? SysAllocStringLen(o.b_, SysStringLen(o.b_)) : nullptr) {}
  Bstr& operator=(Bstr o) {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  BSTR get() const { return b_; }
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  // For in/out parameters: the string stays, the callee may replace it.
  BSTR* ref() { return &b_; }
  std::wstring str() const { return b_ ? std::wstring(b_, SysStringLen(b_)) : std::wstring(); }

 private:
  BSTR b_ = nullptr;
};

// An owned VARIANT.
struct Var : VARIANT {
  Var() { VariantInit(this); }
  Var(const Var& o) {
    VariantInit(this);
    VariantCopy(this, const_cast<VARIANT*>(static_cast<const VARIANT*>(&o)));
  }
  Var& operator=(const Var& o) {
    if (this != &o) VariantCopy(this, const_cast<VARIANT*>(static_cast<const VARIANT*>(&o)));
    return *this;
  }
  ~Var() { VariantClear(this); }

  static Var I4(LONG v) {
    Var r;
    V_VT(&r) = VT_I4;
    V_I4(&r) = v;
    return r;
  }
  static Var R8(double v) {
    Var r;
    V_VT(&r) = VT_R8;
    V_R8(&r) = v;
    return r;
  }
  static Var Str(const wchar_t* s) {
    Var r;
    V_VT(&r) = VT_BSTR;
    V_BSTR(&r) = SysAllocString(s);
    return r;
  }
  static Var Bool(bool v) {
    Var r;
    V_VT(&r) = VT_BOOL;
    V_BOOL(&r) = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
  }
  // What a caller passes for an omitted optional argument.
  static Var Missing() {
    Var r;
    V_VT(&r) = VT_ERROR;
    V_ERROR(&r) = DISP_E_PARAMNOTFOUND;
    return r;
  }
  static Var Dispatch(IDispatch* d) {
    Var r;
    V_VT(&r) = VT_DISPATCH;
    V_DISPATCH(&r) = d;
    d->AddRef();
    return r;
  }
  // A reference to another variant, as script engines pass their variables.
  static Var RefTo(VARIANT* target) {
    Var r;
    V_VT(&r) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&r) = target;
    return r;
  }
};

// The DLL under test, loaded once by path for the whole run.
struct Module {
  std::wstring path;  // as given to LoadLibraryW
  HMODULE handle = nullptr;
  HRESULT(STDAPICALLTYPE* GetClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT(STDAPICALLTYPE* CanUnloadNow)() = nullptr;
};
const Module& Dll();

// A new upload object from the DLL's class object.
Com<_upload> NewUpload();

// The description carried by the thread's error information (taken, so it is
// cleared); empty when none is set.
std::wstring TakeErrorDescription();

std::string Narrow(const std::wstring& w);

}  // namespace client
