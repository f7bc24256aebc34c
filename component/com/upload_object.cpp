/*
 * Puts the automation interface in front of the portable core_ object. A call converts its
 * arguments, runs the core's member inside Run and converts the result back; Run turns exceptions
 * into HRESULTs. Methods with a result check the pointer and store a neutral value before Run, so
 * a failed call still leaves something defined there. OnStartPage gives the core its page context,
 * which GetInfo then reads through, and progress_ is shared with that context's wrapper.
 */
#include "component/com/upload_object.h"

#include <new>

#include "component/com/module.h"
#include "platform/win32/win32_platform.h"

namespace pallun::com {

using win32::FromBstr;
using win32::ToBstr;

namespace {

// Records the failure as the thread's error information (interface _upload,
// source "Pallun.upload") and gives back its code as the HRESULT.
HRESULT ReportFailure(HRESULT code, const Text& description) noexcept {
  // Error information is best effort: if any step here fails, the caller still gets the code.
  // SetErrorInfo takes its own reference, so both pointers obtained here are released.
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    create->SetGUID(IID__upload);
    create->SetSource(const_cast<LPOLESTR>(L"Pallun.upload"));
    create->SetDescription(const_cast<LPOLESTR>(reinterpret_cast<const wchar_t*>(description.c_str())));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return code;
}

// A by-reference argument may be missing altogether; a null pointer then counts as empty text.
Text ArgText(const BSTR* value) { return value ? FromBstr(*value) : Text(); }

}  // namespace

// Only a Failure carries a description to the page. Running out of memory and unknown exceptions
// return a bare code, with the thread's error information left cleared.
template <class Body>
HRESULT UploadObject::Run(Body&& body) noexcept {
  // An exception crossing the COM boundary would take the whole worker
  // process down with every page in it, so each one ends here.
  // Error information left on the thread by an earlier call must not be
  // taken for this call's.
  SetErrorInfo(0, nullptr);
  try {
    body();
    return S_OK;
  } catch (const Failure& failure) {
    return ReportFailure(static_cast<HRESULT>(failure.code()), failure.description());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// The progress record is held by shared_ptr because the wrapped page context receives it too.
UploadObject::UploadObject() : core_(ThePlatform()), progress_(std::make_shared<win32::UploadProgress>()) {}
UploadObject::~UploadObject() = default;

// ISupportErrorInfo is a second base with its own vtable pointer, so the cast must adjust the
// address before it becomes void*; a plain this would lead callers to the wrong vtable.
void* UploadObject::OtherInterface(REFIID riid) {
  return IsEqualIID(riid, IID_ISupportErrorInfo) ? static_cast<ISupportErrorInfo*>(this) : nullptr;
}

// S_OK tells a caller that error information found after a failed _upload call belongs to it. The
// identifier must match the one ReportFailure sets.
HRESULT UploadObject::InterfaceSupportsErrorInfo(REFIID riid) { return IsEqualIID(riid, IID__upload) ? S_OK : S_FALSE; }

// --------------------------------------------------------------- page hooks

HRESULT UploadObject::OnStartPage(IScriptingContext** PassedScriptingcontext) {
  return Run([&] {
    // Either level of the pointer may be null; the core then starts the page with no context.
    IScriptingContext* context = PassedScriptingcontext ? *PassedScriptingcontext : nullptr;
    core_.OnStartPage(context ? win32::WrapScriptingContext(context, progress_) : nullptr);
  });
}

HRESULT UploadObject::OnEndPage() {
  return Run([&] { core_.OnEndPage(); });
}

// ----------------------------------------------------------------- settings

HRESULT UploadObject::put_AllowExts(BSTR strExts) {
  return Run([&] { core_.AllowExts(FromBstr(strExts)); });
}

HRESULT UploadObject::put_MaxSize(LONG lngNewMaxSize) {
  return Run([&] { core_.MaxSize(static_cast<std::int32_t>(lngNewMaxSize)); });
}

HRESULT UploadObject::put_TempPath(BSTR varTempPath) {
  return Run([&] { core_.TempPath(FromBstr(varTempPath)); });
}

HRESULT UploadObject::put_UpTo(BSTR varNewPath) {
  return Run([&] { core_.UpTo(FromBstr(varNewPath)); });
}

// ------------------------------------------------------------- parse, save

HRESULT UploadObject::GetInfo() {
  return Run([&] {
    // Has to run before End, which compares what it leaves behind. Three parts read in full give a
    // count of 3 and four rows with the spare, so 3 + 1 equals 4 and End receives false.
    core_.GetInfo();
    // A GetInfo that failed after counting parts leaves the count above the
    // table's rows (the table keeps its spare row); one that read short of
    // the body is failed by the progress itself.
    progress_->End(static_cast<std::size_t>(core_.Fields()) + 1 != core_.Table().rows());
  });
}

// A save the core declines returns S_OK with a false result, while one that throws returns a
// failure code. Comparing with VARIANT_FALSE accepts 1 as true as well as the standard -1.
HRESULT UploadObject::Save(BSTR* varFormName, VARIANT_BOOL IsOverWriteIt, BSTR strNewFileName, VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = VARIANT_FALSE;
  return Run([&] {
    bool saved = core_.Save(ArgText(varFormName), IsOverWriteIt != VARIANT_FALSE, FromBstr(strNewFileName));
    *pResult = saved ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT UploadObject::SaveAll(VARIANT_BOOL IsOverWriteIt, VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = VARIANT_FALSE;
  return Run([&] { *pResult = core_.SaveAll(IsOverWriteIt != VARIANT_FALSE) ? VARIANT_TRUE : VARIANT_FALSE; });
}

// ------------------------------------------------------------------ queries

HRESULT UploadObject::FileName(BSTR* varFormName, BSTR* pResult) {
  // The null stored before Run matters because the caller owns the returned string: after a
  // failure it has nothing to free.
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.FileName(ArgText(varFormName))); });
}

HRESULT UploadObject::FileSize(BSTR* varFormName, LONG* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = 0;
  return Run([&] { *pResult = static_cast<LONG>(core_.FileSize(ArgText(varFormName))); });
}

HRESULT UploadObject::FileExt(BSTR* varFormName, BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.FileExt(ArgText(varFormName))); });
}

HRESULT UploadObject::Request(BSTR* varFormName, VARIANT* pResult) {
  if (!pResult) return E_POINTER;
  // The caller's VARIANT may hold leftover bytes, so it is initialised, not cleared; clearing
  // could free a garbage pointer.
  VariantInit(pResult);
  return Run([&] {
    Value value = core_.Request(ArgText(varFormName));
    win32::ToVariant(value, pResult);
  });
}

HRESULT UploadObject::FieldName(VARIANT* lngIndex, BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] {
    // A missing index is passed on as Empty, leaving its meaning to the core.
    Value index = lngIndex ? win32::ValueOf(*lngIndex) : Value(Empty{});
    *pResult = ToBstr(core_.FieldName(index));
  });
}

HRESULT UploadObject::Errors(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.Errors()); });
}

HRESULT UploadObject::get_CurrError(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.CurrError()); });
}

// This counts parts, not rows: after a GetInfo that failed midway, the part that failed is
// included although it has no row.
HRESULT UploadObject::get_Fields(LONG* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = 0;
  return Run([&] { *pResult = static_cast<LONG>(core_.Fields()); });
}

HRESULT UploadObject::get_Files(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.Files()); });
}

HRESULT UploadObject::get_AppPath(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.AppPath()); });
}

// Even plain text getters go through Run, since building the text allocates and may throw.
HRESULT UploadObject::get_Copyright(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.Copyright()); });
}

HRESULT UploadObject::get_Help(BSTR* pResult) {
  if (!pResult) return E_POINTER;
  *pResult = nullptr;
  return Run([&] { *pResult = ToBstr(core_.Help()); });
}

}  // namespace pallun::com
