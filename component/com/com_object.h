// What every COM object of the DLL does alike: reference counting that keeps
// the module loaded while the object lives, QueryInterface for its dual
// interface, type information from the DLL's type library, and IDispatch
// through that description (DispInvoke) unless the object supplies its own.
//
// Derived is the object's class (CRTP); it befriends ComObject so that Create
// and Release reach its private constructor and destructor. An object that
// answers for more interfaces than its dual one defines
//   void* OtherInterface(REFIID riid);
// returning the interface pointer, or null for an interface it does not have.
#pragma once

#include <windows.h>

#include <atomic>

#include "component/com/module.h"

namespace pallun::com {

template <class Derived, class Interface, const IID& kInterfaceId, ITypeInfo* (*kTypeInfo)() noexcept>
class ComObject : public Interface {
 public:
  // Makes a new object in its initial state and queries it for `riid`.
  static HRESULT Create(REFIID riid, void** out) {
    *out = nullptr;
    Derived* object = nullptr;
    try {
      object = new Derived();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, kInterfaceId)) {
      *out = static_cast<Interface*>(this);
    } else {
      *out = static_cast<Derived*>(this)->OtherInterface(riid);
      if (!*out) return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = kTypeInfo() ? 1 : 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* type_info = kTypeInfo();
    if (!type_info) return TYPE_E_CANTLOADLIBRARY;
    type_info->AddRef();
    *info = type_info;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* type_info = kTypeInfo();
    if (!type_info) return TYPE_E_CANTLOADLIBRARY;
    return DispGetIDsOfNames(type_info, names, count, ids);
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_argument) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* type_info = kTypeInfo();
    if (!type_info) return TYPE_E_CANTLOADLIBRARY;
    return DispInvoke(static_cast<Interface*>(this), type_info, id, flags, params, result, exception, bad_argument);
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // No interface beyond the dual one.
  void* OtherInterface(REFIID) { return nullptr; }

 private:
  // Holds the module loaded from the first moment of the object to the last:
  // a member of the base, it is released only after every member of Derived
  // (whose code lives in the module) is.
  struct ModuleReference {
    ModuleReference() { AddModuleReference(); }
    ~ModuleReference() { ReleaseModuleReference(); }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;
  };

  ModuleReference module_reference_;
  std::atomic<ULONG> references_{1};
};

}  // namespace pallun::com
