/*
 * Takes one reading of an upload's published progress and answers every property from that stored
 * copy. Read has to be called first, and again for newer figures, because the getters never go
 * back to the table. Speed and time left both come from Rate.
 */
#include "component/com/progress_object.h"

#include <algorithm>
#include <cmath>

#include "platform/win32/com.h"

namespace pallun::com {

namespace {

constexpr double kTicksPerSecond = 1e7;

// Joins the two halves of the system time into one count of 100 ns ticks, the unit Rate needs for
// its subtraction.
std::uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// LONG is a signed 32-bit type, so 3,000,000,000 bytes reads as 2,147,483,647 instead of turning
// negative.
LONG Clamp(std::uint64_t value) { return static_cast<LONG>(std::min<std::uint64_t>(value, 0x7FFFFFFF)); }

}  // namespace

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
  // Testing done first gives a finished upload 100 even with a total of 0, which would otherwise
  // divide by zero. The division rounds down: 1,500 of 4,000 bytes gives 37.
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
  // The ticks are unsigned, so a clock set back would wrap to a huge span without this test.
  // 25,000,000 ticks are 2.5 seconds.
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
  // Rounds up, so 1,000 bytes left at 300 a second give 4. The test above keeps the unsigned
  // subtraction from wrapping and the rate above zero.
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
