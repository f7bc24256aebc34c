// File output piece by piece and anonymous spools on Windows: the storage of
// GetInfo's streaming road, where a file part is written while the body
// arrives.
//
// A temporary file is created as WriteNewFile creates it (the same refusals,
// CREATE_NEW unless this object's own file is replaced, no sharing while it
// is written) and closed at the part's end, so that once GetInfo is over no
// handle of this object holds its name: a page that deletes, copies or moves
// it sees what it sees after the whole-body road. What the field table must
// still give back of it (whatever becomes of the name) is kept in a spool of
// its own: a file opened with FILE_FLAG_DELETE_ON_CLOSE in the system's
// temporary folder, opened by nobody else and gone with its last handle, the
// Windows counterpart of an unnamed file.
//
// Reads and writes carry their offset (OVERLAPPED on a synchronous handle),
// so no call depends on where an earlier one left the file position.
#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>

#include "platform/win32/win32_platform.h"
#include "platform/windows_names.h"

namespace pallun::win32 {

namespace {

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Writes every byte at `offset`. Returns ERROR_SUCCESS or the failure.
DWORD WriteAllAt(HANDLE file, std::span<const unsigned char> data, std::uint64_t offset) {
  const unsigned char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD written = 0;
    OVERLAPPED at = At(offset);
    if (!WriteFile(file, next, chunk, &written, &at)) {
      const DWORD error = GetLastError();
      return error == ERROR_SUCCESS ? ERROR_DISK_FULL : error;
    }
    if (written == 0) return ERROR_DISK_FULL;
    next += written;
    left -= written;
    offset += written;
  }
  return ERROR_SUCCESS;
}

// Reads exactly `into.size()` bytes at `offset`. Returns ERROR_SUCCESS,
// ERROR_HANDLE_EOF when the file ends first, or the failure.
DWORD ReadAllAt(HANDLE file, std::span<unsigned char> into, std::uint64_t offset) {
  while (!into.empty()) {
    const DWORD chunk = static_cast<DWORD>(into.size() > (1u << 30) ? (1u << 30) : into.size());
    DWORD got = 0;
    OVERLAPPED at = At(offset);
    if (!ReadFile(file, into.data(), chunk, &got, &at)) return GetLastError();
    if (got == 0) return ERROR_HANDLE_EOF;
    into = into.subspan(got);
    offset += got;
  }
  return ERROR_SUCCESS;
}

// A spool over a delete-on-close file it owns; what it holds ends at size_.
class HandleSpool final : public Spool {
 public:
  HandleSpool(HANDLE file, const Platform& platform) : file_(file), platform_(platform) {}
  ~HandleSpool() override { CloseHandle(file_); }
  HandleSpool(const HandleSpool&) = delete;
  HandleSpool& operator=(const HandleSpool&) = delete;

  std::uint64_t size() const override { return size_; }
  void Append(std::span<const unsigned char> data) override {
    if (const DWORD error = WriteAllAt(file_, data, size_)) throw platform_.Fail(CodeOfWin32Error(error));
    size_ += data.size();
  }
  void Read(std::uint64_t offset, std::span<unsigned char> into) override {
    if (offset > size_ || into.size() > size_ - offset) throw platform_.Fail(hr::DeviceIO);
    const DWORD error = ReadAllAt(file_, into, offset);
    if (error == ERROR_HANDLE_EOF) throw platform_.Fail(hr::DeviceIO);
    if (error) throw platform_.Fail(CodeOfWin32Error(error));
  }

 private:
  HANDLE file_;
  std::uint64_t size_ = 0;
  const Platform& platform_;
};

// A fresh delete-on-close file in the system's temporary folder.
HANDLE CreateSpoolFile(DWORD& error) {
  static std::atomic<unsigned> counter{0};
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    error = length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
    return INVALID_HANDLE_VALUE;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[64];
    const unsigned long long tick = GetTickCount64();
    swprintf(name, 64, L"pallun-spool-%lu-%u-%llx.tmp", GetCurrentProcessId(), counter.fetch_add(1), tick);
    const std::wstring path = std::wstring(folder) + name;
    // No sharing: no other process opens it while it exists.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

class Win32FileOutput final : public FileOutput {
 public:
  Win32FileOutput(Text path, HANDLE file, Win32Platform& platform)
      : path_(std::move(path)), file_(file), platform_(platform) {}
  ~Win32FileOutput() override { Abandon(); }
  Win32FileOutput(const Win32FileOutput&) = delete;
  Win32FileOutput& operator=(const Win32FileOutput&) = delete;

  void Write(std::span<const unsigned char> data) override {
    if (file_ == INVALID_HANDLE_VALUE) throw platform_.Fail(hr::InvalidCall);
    if (const DWORD error = WriteAllAt(file_, data, written_)) {
      Remove();
      throw platform_.Fail(CodeOfWin32Error(error));
    }
    if (contents_) {
      try {
        contents_->Append(data);
      } catch (...) {
        Remove();
        throw;
      }
    }
    written_ += data.size();
  }

  void Close() override {
    if (file_ == INVALID_HANDLE_VALUE) throw platform_.Fail(hr::InvalidCall);
    HANDLE file = file_;
    file_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file)) {
      const DWORD error = GetLastError();
      DeleteFileW(Wide(path_));
      throw platform_.Fail(CodeOfWin32Error(error));
    }
  }

  void Abandon() noexcept override {
    if (file_ != INVALID_HANDLE_VALUE) Remove();
  }

  std::shared_ptr<Spool> Contents() override {
    if (!contents_) {
      if (file_ == INVALID_HANDLE_VALUE) throw platform_.Fail(hr::InvalidCall);
      std::shared_ptr<Spool> spool = platform_.CreateSpool();
      // What was written before is copied over, so the spool holds every byte.
      unsigned char buffer[1 << 14];
      for (std::uint64_t done = 0; done < written_;) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - done, sizeof buffer));
        const DWORD error = ReadAllAt(file_, std::span<unsigned char>(buffer, length), done);
        if (error) throw platform_.Fail(error == ERROR_HANDLE_EOF ? hr::DeviceIO : CodeOfWin32Error(error));
        spool->Append(std::span<const unsigned char>(buffer, length));
        done += length;
      }
      contents_ = std::move(spool);
    }
    return contents_;
  }

 private:
  // Closes the output and removes the file it created; the contents, if
  // taken, still hold what was written.
  void Remove() noexcept {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    DeleteFileW(Wide(path_));
  }

  Text path_;
  HANDLE file_;
  std::uint64_t written_ = 0;
  std::shared_ptr<Spool> contents_;
  Win32Platform& platform_;
};

}  // namespace

HANDLE Win32Platform::OpenNewFile(const Text& path, bool replace, bool& created) {
  if (HasRefusedComponent(path)) throw Fail(hr::BadFileName);
  const DWORD attributes = GetFileAttributesW(Wide(path));
  // CREATE_NEW refuses anything at the path too (its "exists" errors map to
  // FileAlreadyExists), but a folder there would report access denied.
  if (attributes != INVALID_FILE_ATTRIBUTES && !replace) throw Fail(hr::FileAlreadyExists);
  // A link or junction planted at the path is never written through.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw Fail(hr::PermissionDenied);
  }
  HANDLE file = CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Fail(CodeOfWin32Error(GetLastError()));
  // CREATE_ALWAYS over an existing file succeeds with ERROR_ALREADY_EXISTS.
  created = GetLastError() != ERROR_ALREADY_EXISTS;
  return file;
}

std::unique_ptr<FileOutput> Win32Platform::CreateNewFile(const Text& path, bool replace) {
  bool created = false;
  HANDLE file = OpenNewFile(path, replace, created);
  return std::make_unique<Win32FileOutput>(path, file, *this);
}

std::shared_ptr<Spool> Win32Platform::CreateSpool() {
  DWORD error = ERROR_SUCCESS;
  HANDLE file = CreateSpoolFile(error);
  if (file == INVALID_HANDLE_VALUE) throw Fail(CodeOfWin32Error(error));
  return std::make_shared<HandleSpool>(file, *this);
}

}  // namespace pallun::win32
