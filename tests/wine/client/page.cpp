/*
 * Serves a posted form body to the component in pieces, and builds such bodies from a list of
 * parts. PageContext owns the request, session and server objects it hands out, and the request
 * remembers how far BinaryRead has got, so a body can be read only once.
 */
#include "page.h"

#include <algorithm>

namespace client {

HRESULT PageRequest::get_TotalBytes(LONG* total) {
  *total = static_cast<LONG>(body_.size());
  return S_OK;
}

// Hands out up to the asked number of bytes from where the last read stopped
// as a byte array from index 0, and sets the count to what it gave.
HRESULT PageRequest::BinaryRead(VARIANT* count, VARIANT* bytes) {
  VARIANT asked;
  VariantInit(&asked);
  HRESULT hr = VariantChangeType(&asked, count, 0, VT_I4);
  if (FAILED(hr)) return hr;
  // A negative count becomes 0 and a large one is cut to what is left: with 10 bytes, 7 of them
  // read, asking for 5 gives 3. read_ cannot pass the size, so the subtraction does not wrap.
  const std::size_t n = std::min<std::size_t>(std::max<LONG>(V_I4(&asked), 0), body_.size() - read_);

  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
  if (!array) return E_OUTOFMEMORY;
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  std::copy_n(body_.data() + read_, n, static_cast<char*>(data));
  SafeArrayUnaccessData(array);
  read_ += n;

  VariantInit(bytes);
  V_VT(bytes) = VT_ARRAY | VT_UI1;
  V_ARRAY(bytes) = array;
  if (V_VT(count) == (VT_BYREF | VT_I4)) {
    *V_I4REF(count) = static_cast<LONG>(n);
  } else {
    VariantClear(count);
    V_VT(count) = VT_I4;
    V_I4(count) = static_cast<LONG>(n);
  }
  return S_OK;
}

PageContext::PageContext(std::string body)
    : request(new PageRequest(std::move(body))), session(new PageSession), server(new PageServer) {}

// Drops only the context's own reference, so an object the component still holds outlives it.
PageContext::~PageContext() {
  request->Release();
  session->Release();
  server->Release();
}

std::string MultipartBody(const std::initializer_list<FormPart>& parts) {
  const std::string boundary = "----PallunClientBoundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.file_name.empty()) {
      body += "; filename=\"" + part.file_name + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + part.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace client
