// The component tied to a page of the client's own: what it holds of the
// page's objects, arguments passed the way script engines pass them, the
// variant types of field values, and failures that leave the call.
#include "page.h"

#include <gtest/gtest.h>

#include <string>

#include "dispatch.h"

namespace client {
namespace {

using namespace std::string_literals;

constexpr HRESULT kSubscriptOutOfRange = static_cast<HRESULT>(0x800A0009);
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x800A000D);
constexpr HRESULT kOverflow = static_cast<HRESULT>(0x800A0006);

constexpr DISPID kOnStartPage = 0x6003000A, kOnEndPage = 0x6003000B, kMaxSize = 0x68030008, kTempPath = 0x68030007,
                 kUpTo = 0x68030006, kGetInfo = 0x6003000C, kSave = 0x6003000D, kSaveAll = 0x6003000E,
                 kFileName = 0x6003000F, kFileSize = 0x60030010, kRequest = 0x60030012, kFieldName = 0x60030013;

// The page's reference counts, taken together.
struct Refs {
  ULONG context, request, session, server;
  bool operator==(const Refs&) const = default;
};
Refs Count(PageContext* c) { return {c->refs(), c->request->refs(), c->session->refs(), c->server->refs()}; }
std::ostream& operator<<(std::ostream& o, const Refs& r) {
  return o << "{context " << r.context << ", request " << r.request << ", session " << r.session << ", server "
           << r.server << "}";
}

// The component holds one reference on each of the page's objects from
// OnStartPage; OnEndPage gives back all but the Server's, which goes with
// the object.
TEST(Page, HoldsThePageObjectsUntilPageEndAndTheServerUntilDestruction) {
  Com<PageContext> context(new PageContext(""));
  const Refs before = Count(context.get());
  Com<_upload> object = NewUpload();
  ASSERT_TRUE(object);

  IScriptingContext* passed = context.get();
  ASSERT_EQ(object->OnStartPage(&passed), S_OK);
  EXPECT_EQ(passed, context.get());  // the argument itself is not changed
  EXPECT_EQ(Count(context.get()),
            (Refs{before.context + 1, before.request + 1, before.session + 1, before.server + 1}));

  ASSERT_EQ(object->OnEndPage(), S_OK);
  EXPECT_EQ(Count(context.get()), (Refs{before.context, before.request, before.session, before.server + 1}));

  object.Reset();
  EXPECT_EQ(Count(context.get()), before);
}

// A getter of the context that fails ends OnStartPage with its HRESULT; what
// was taken before it stays held until the object goes.
TEST(Page, FailingContextGetterEndsOnStartPage) {
  // A code of the object's own (interface facility), which no layer translates.
  constexpr HRESULT kDenied = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0201);
  struct Case {
    const char* failing;
    HRESULT PageContext::*getter;
    int held_request, held_session, held_server;
  };
  const Case cases[] = {
      {"Request", &PageContext::fail_request, 0, 0, 0},
      {"Session", &PageContext::fail_session, 1, 0, 0},
      {"Server", &PageContext::fail_server, 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failing);
    Com<PageContext> context(new PageContext(""));
    context.get()->*k.getter = kDenied;
    const Refs before = Count(context.get());
    Com<_upload> object = NewUpload();
    ASSERT_TRUE(object);
    IScriptingContext* passed = context.get();
    EXPECT_EQ(object->OnStartPage(&passed), kDenied);
    const Refs after = Count(context.get());
    EXPECT_EQ(after.request, before.request + k.held_request);
    EXPECT_EQ(after.session, before.session + k.held_session);
    EXPECT_EQ(after.server, before.server + k.held_server);
    object.Reset();
    EXPECT_EQ(Count(context.get()), before);
  }
}

const std::string kNoteBytes = "\xC4\xE3\xBA\xC3";  // "你好" in code page 936
const std::string kFileBytes = "PK\x03\x04\0\xFF\r\n--not the boundary\r\n\0end"s;

// An object on a page that posted a text field and a file, started the way
// ASP starts it (the context as a variant by reference), with folders of its own.
class PostedPage : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    root_ = std::wstring(temp) + L"pallun-client-" + std::to_wstring(GetCurrentProcessId());
    temp_ = root_ + L"\\temp";
    up_ = root_ + L"\\up";
    for (const std::wstring& dir : {root_, temp_, up_}) ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));

    context_ =
        Com<PageContext>(new PageContext(MultipartBody({{"note", "", kNoteBytes}, {"file1", "a.bin", kFileBytes}})));
    object_ = NewUpload();
    ASSERT_TRUE(object_);
    Var ctx = Var::Dispatch(context_.get());
    Var ref = Var::RefTo(&ctx);
    ASSERT_EQ(Invoke(object_.get(), kOnStartPage, kMethod, {&ref}).hr, S_OK);
    EXPECT_EQ(V_VT(&ctx), VT_DISPATCH);
    EXPECT_EQ(V_DISPATCH(&ctx), static_cast<IDispatch*>(context_.get()));

    Var temp_path = Var::Str(temp_.c_str()), up_to = Var::Str(up_.c_str()), max = Var::I4(1 << 20);
    ASSERT_EQ(Invoke(object_.get(), kTempPath, kPut, {&temp_path}).hr, S_OK);
    ASSERT_EQ(Invoke(object_.get(), kUpTo, kPut, {&up_to}).hr, S_OK);
    ASSERT_EQ(Invoke(object_.get(), kMaxSize, kPut, {&max}).hr, S_OK);
    ASSERT_EQ(Invoke(object_.get(), kGetInfo, kMethod).hr, S_OK);
    ASSERT_EQ(Errors(), L"") << Narrow(Errors());
    LONG fields = 0;
    ASSERT_EQ(object_->get_Fields(&fields), S_OK);
    ASSERT_EQ(fields, 2);
  }
  void TearDown() override {
    if (object_ && !ended_) object_->OnEndPage();
    object_.Reset();
    for (const std::wstring& dir : {temp_, up_}) {
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) continue;
      do {
        DeleteFileW((dir + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(h, &found));
      FindClose(h);
      RemoveDirectoryW(dir.c_str());
    }
    RemoveDirectoryW(root_.c_str());
  }

  std::wstring Errors() {
    Bstr errors;
    EXPECT_EQ(object_->Errors(errors.put()), S_OK);
    return errors.str();
  }
  // Names of the files in a folder.
  static std::vector<std::wstring> FilesIn(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
  }
  static std::string Contents(const std::wstring& path) {
    std::string bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(h);
    return bytes;
  }
  static std::string BytesOf(const VARIANT& v) {
    SAFEARRAY* a = V_ARRAY(&v);
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    std::string bytes(static_cast<const char*>(data), a->rgsabound[0].cElements);
    SafeArrayUnaccessData(a);
    return bytes;
  }
  static void ExpectFileValue(const VARIANT& v) {
    ASSERT_EQ(V_VT(&v), VT_ARRAY | VT_UI1);
    ASSERT_EQ(SafeArrayGetDim(V_ARRAY(&v)), 1u);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(V_ARRAY(&v), 1, &lower);
    SafeArrayGetUBound(V_ARRAY(&v), 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, static_cast<LONG>(kFileBytes.size()) - 1);
    EXPECT_EQ(BytesOf(v), kFileBytes);
  }

  std::wstring root_, temp_, up_;
  bool ended_ = false;
  Com<PageContext> context_;
  Com<_upload> object_;
};

TEST_F(PostedPage, RequestGivesTextAsStringAndFilesAsBytesFromIndexZero) {
  // As a script passes a variable (by reference) and a literal (by value).
  Var note = Var::Str(L"note"), file = Var::Str(L"file1");
  Var note_ref = Var::RefTo(&note), file_ref = Var::RefTo(&file);
  for (const VARIANT* name : {static_cast<const VARIANT*>(&note_ref), static_cast<const VARIANT*>(&note)}) {
    Call text = Invoke(object_.get(), kRequest, kCall, {name});
    ASSERT_EQ(text.hr, S_OK);
    ASSERT_EQ(V_VT(&text.result), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&text.result)), L"你好");
  }
  for (const VARIANT* name : {static_cast<const VARIANT*>(&file_ref), static_cast<const VARIANT*>(&file)}) {
    Call bytes = Invoke(object_.get(), kRequest, kCall, {name});
    ASSERT_EQ(bytes.hr, S_OK);
    ExpectFileValue(bytes.result);
  }
  EXPECT_EQ(V_VT(&file), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&file)), L"file1");

  // The same through the vtable.
  Bstr note_name(L"note"), file_name(L"file1");
  Var text, bytes;
  ASSERT_EQ(object_->Request(note_name.ref(), &text), S_OK);
  ASSERT_EQ(V_VT(&text), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&text)), L"你好");
  ASSERT_EQ(object_->Request(file_name.ref(), &bytes), S_OK);
  ExpectFileValue(bytes);
  EXPECT_EQ(file_name.str(), L"file1");

  Call size = Invoke(object_.get(), kFileSize, kCall, {&file_ref});
  ASSERT_EQ(size.hr, S_OK);
  ASSERT_EQ(V_VT(&size.result), VT_I4);
  EXPECT_EQ(V_I4(&size.result), static_cast<LONG>(kFileBytes.size()));
  Call client_name = Invoke(object_.get(), kFileName, kCall, {&file_ref});
  ASSERT_EQ(client_name.hr, S_OK);
  ASSERT_EQ(V_VT(&client_name.result), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&client_name.result)), L"a.bin");
}

// Save(name) with a variable, and every omitted optional argument in both of
// the forms a caller may use (left out, or passed as "parameter not found").
TEST_F(PostedPage, SaveTakesVariablesAndOmittedOptionalArguments) {
  Var file = Var::Str(L"file1");
  Var file_ref = Var::RefTo(&file);
  Call saved = Invoke(object_.get(), kSave, kCall, {&file_ref});
  ASSERT_EQ(saved.hr, S_OK);
  ASSERT_EQ(V_VT(&saved.result), VT_BOOL);
  EXPECT_EQ(V_BOOL(&saved.result), VARIANT_TRUE) << Narrow(Errors());
  EXPECT_EQ(V_VT(&file), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&file)), L"file1");
  EXPECT_EQ(Contents(up_ + L"\\a.bin"), kFileBytes);

  // The results of these depend on what was saved before; each call must
  // reach the member and give a boolean.
  Var missing = Var::Missing(), yes = Var::Bool(true), other = Var::Str(L"b.bin");
  const std::vector<std::vector<const VARIANT*>> save_args = {{&file_ref, &missing},
                                                              {&file_ref, &missing, &missing},
                                                              {&file_ref, &yes, &missing},
                                                              {&file_ref, &missing, &other}};
  for (const auto& args : save_args) {
    Call call = Invoke(object_.get(), kSave, kCall, args);
    EXPECT_EQ(call.hr, S_OK) << args.size() << " arguments";
    EXPECT_EQ(V_VT(&call.result), VT_BOOL) << args.size() << " arguments";
  }
  for (const auto& args : std::vector<std::vector<const VARIANT*>>{{}, {&missing}, {&yes}}) {
    Call call = Invoke(object_.get(), kSaveAll, kCall, args);
    EXPECT_EQ(call.hr, S_OK) << args.size() << " arguments";
    EXPECT_EQ(V_VT(&call.result), VT_BOOL) << args.size() << " arguments";
  }
  // A method called as a statement (no result wanted) works too.
  EXPECT_EQ(Invoke(object_.get(), kSaveAll, kMethod).hr, S_OK);

  // Page end: no temporary file is left.
  ASSERT_EQ(Invoke(object_.get(), kOnEndPage, kMethod).hr, S_OK);
  ended_ = true;
  EXPECT_TRUE(FilesIn(temp_).empty()) << Narrow(FilesIn(temp_).front());
}

// A destination file another process holds open without sharing: the copy is
// refused with the permission message and nothing is lost. The held file keeps
// its bytes, the temporary file stays until the page end, which removes it.
TEST_F(PostedPage, SaveOverALockedDestinationFailsAndLosesNothing) {
  const std::wstring destination = up_ + L"\\a.bin";
  HANDLE held = CreateFileW(destination.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(held, "held", 4, &written, nullptr));

  Bstr name(L"file1"), no_new_name(L"");
  VARIANT_BOOL saved = VARIANT_TRUE;
  ASSERT_EQ(object_->Save(name.ref(), VARIANT_TRUE, no_new_name.get(), &saved), S_OK);
  EXPECT_EQ(saved, VARIANT_FALSE);
  // One message: Windows' FileSystemObject reports the sharing violation as
  // permission denied; Wine's reports it as a general failure.
  LONG count = 0;
  const std::wstring errors = Errors();
  for (wchar_t c : errors) count += c == L';';
  EXPECT_EQ(count, 1) << Narrow(errors);
  EXPECT_EQ(FilesIn(temp_).size(), 1u);
  CloseHandle(held);
  EXPECT_EQ(Contents(destination), "held");

  ASSERT_EQ(Invoke(object_.get(), kOnEndPage, kMethod).hr, S_OK);
  ended_ = true;
  EXPECT_TRUE(FilesIn(temp_).empty());
}

// ---------------------------------------------------------------------------
// Members without a guard let their failures out to the caller: as the
// HRESULT with error information through the vtable, and as an exception
// through the dispatch part. Neither touches the error log.

using Failures = PostedPage;

// Descriptions are in the system language; the test prefix runs in zh_CN.
struct IndexCase {
  const char* label;
  Var index;
  HRESULT code;             // S_OK: the call succeeds
  const wchar_t* expected;  // the description, or the field name on success
};

std::vector<IndexCase> IndexCases() {
  Var empty;
  return {
      {"past the table", Var::I4(2), kSubscriptOutOfRange, L"下标越界"},
      {"negative", Var::I4(-1), kSubscriptOutOfRange, L"下标越界"},
      {"1.5 rounds to 2", Var::R8(1.5), kSubscriptOutOfRange, L"下标越界"},
      {"text that is no number", Var::Str(L"abc"), kTypeMismatch, L"类型不匹配"},
      {"beyond 32 bits", Var::R8(3000000000.0), kOverflow, L"溢出"},
      {"0", Var::I4(0), S_OK, L"note"},
      {"numeric text", Var::Str(L"1"), S_OK, L"file1"},
      {"0.5 rounds to 0", Var::R8(0.5), S_OK, L"note"},
      {"empty", empty, S_OK, L"note"},
  };
}

TEST_F(Failures, FieldNameThroughTheVtable) {
  Com<ISupportErrorInfo> support;
  ASSERT_EQ(object_.As(support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__upload), S_OK);

  for (IndexCase& k : IndexCases()) {
    SCOPED_TRACE(k.label);
    SetErrorInfo(0, nullptr);
    Bstr name;
    const HRESULT hr = object_->FieldName(&k.index, name.put());
    if (k.code == S_OK) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(name.str(), k.expected);
    } else {
      EXPECT_EQ(hr, k.code);
      EXPECT_EQ(TakeErrorDescription(), k.expected);
    }
  }
  EXPECT_EQ(Errors(), L"");
}

TEST_F(Failures, FieldNameThroughTheDispatchPart) {
  for (IndexCase& k : IndexCases()) {
    SCOPED_TRACE(k.label);
    Var ref = Var::RefTo(&k.index);
    for (const VARIANT* arg : {static_cast<const VARIANT*>(&k.index), static_cast<const VARIANT*>(&ref)}) {
      Call call = Invoke(object_.get(), kFieldName, kCall, {arg});
      if (k.code == S_OK) {
        ASSERT_EQ(call.hr, S_OK);
        ASSERT_EQ(V_VT(&call.result), VT_BSTR);
        EXPECT_EQ(std::wstring(V_BSTR(&call.result)), k.expected);
      } else {
        ASSERT_EQ(call.hr, DISP_E_EXCEPTION);
        EXPECT_EQ(call.scode, k.code);
        EXPECT_EQ(call.description, k.expected);
      }
    }
  }
  EXPECT_EQ(Errors(), L"");
}

// Before any GetInfo there is no table to index; a guarded member's failure
// (GetInfo without a page) stays in the log and the call succeeds.
TEST(FailuresWithoutPage, FieldNameBeforeAnyTableAndGuardedGetInfo) {
  Com<_upload> object = NewUpload();
  ASSERT_TRUE(object);
  Var zero = Var::I4(0);
  Bstr name;
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(object->FieldName(&zero, name.put()), kSubscriptOutOfRange);
  EXPECT_EQ(TakeErrorDescription(), L"下标越界");
  Call call = Invoke(object.get(), kFieldName, kCall, {&zero});
  EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(call.scode, kSubscriptOutOfRange);

  EXPECT_EQ(object->GetInfo(), S_OK);
  EXPECT_EQ(Invoke(object.get(), kGetInfo, kMethod).hr, S_OK);
  Bstr current;
  ASSERT_EQ(object->get_CurrError(current.put()), S_OK);
  EXPECT_EQ(current.str(), L"对象变量或 With 块变量未设置");
}

}  // namespace
}  // namespace client
