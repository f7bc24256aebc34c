// IDispatch::Invoke as script engines call it.
#pragma once

#include <string>
#include <vector>

#include "com.h"

namespace client {

struct Call {
  HRESULT hr = E_FAIL;
  Var result;
  // From EXCEPINFO when hr is DISP_E_EXCEPTION.
  HRESULT scode = S_OK;
  std::wstring description;
};

// Calls member `id` with `args` in source order (the first argument first);
// a property put passes its one value as the named DISPID_PROPERTYPUT argument.
inline Call Invoke(IDispatch* d, DISPID id, WORD flags, const std::vector<const VARIANT*>& args = {}) {
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(**it);  // shallow: the caller owns them
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  Call call;
  EXCEPINFO info = {};
  UINT arg_error = 0;
  const bool put_call = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  call.hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, put_call ? nullptr : &call.result, &info,
                      &arg_error);
  if (call.hr == DISP_E_EXCEPTION) {
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    call.scode = info.scode;
    if (info.bstrDescription) call.description.assign(info.bstrDescription, SysStringLen(info.bstrDescription));
  }
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  return call;
}

inline constexpr WORD kMethod = DISPATCH_METHOD;
inline constexpr WORD kGet = DISPATCH_PROPERTYGET;
inline constexpr WORD kCall = DISPATCH_METHOD | DISPATCH_PROPERTYGET;  // a call whose result is used
inline constexpr WORD kPut = DISPATCH_PROPERTYPUT;

}  // namespace client
