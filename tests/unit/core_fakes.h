// A platform for core tests: the real code page, locale and descriptions of
// the Linux layer, with an in-memory file system whose operations can be made
// to fail, and a page context whose objects can be made to fail.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "component/upload.h"
#include "host/page_context.h"
#include "platform/posix/posix_platform.h"

namespace pallun::testing {

struct MemoryFiles {
  std::map<Text, std::string> files;
  // Called before each operation with its name ("exists", "copy", "delete",
  // "write", and for file output "piece" before each piece, "spool" with an
  // empty path) and path; throw a Failure from it to make the operation fail.
  std::function<void(const std::string& op, const Text& path)> fault;

  void Check(const std::string& op, const Text& path) {
    if (fault) fault(op, path);
  }
};

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem(MemoryFiles& files, const Platform& platform) : files_(files), platform_(platform) {}
  bool FileExists(const Text& path) override {
    files_.Check("exists", path);
    return files_.files.count(path) != 0;
  }
  void CopyFile(const Text& source, const Text& destination, bool overwrite) override {
    files_.Check("copy", source);
    auto it = files_.files.find(source);
    if (it == files_.files.end()) throw platform_.Fail(hr::FileNotFound);
    if (!overwrite && files_.files.count(destination)) throw platform_.Fail(hr::FileAlreadyExists);
    files_.files[destination] = it->second;
  }
  void DeleteFile(const Text& path, bool force) override {
    files_.Check("delete", path);
    if (!files_.files.erase(path)) throw platform_.Fail(hr::FileNotFound);
  }

 private:
  MemoryFiles& files_;
  const Platform& platform_;
};

// A spool in memory: a string shared with the output that wrote it.
class MemorySpool final : public Spool {
 public:
  explicit MemorySpool(std::shared_ptr<std::string> bytes, const Platform& platform)
      : bytes_(std::move(bytes)), platform_(platform) {}
  std::uint64_t size() const override { return size_; }
  void Append(std::span<const unsigned char> data) override {
    bytes_->resize(size_);
    bytes_->append(reinterpret_cast<const char*>(data.data()), data.size());
    size_ += data.size();
  }
  void Read(std::uint64_t offset, std::span<unsigned char> into) override {
    if (offset > size_ || into.size() > size_ - offset) throw platform_.Fail(hr::DeviceIO);
    std::copy_n(bytes_->data() + offset, into.size(), reinterpret_cast<char*>(into.data()));
  }
  void Grow(std::uint64_t size) { size_ = size; }

 private:
  std::shared_ptr<std::string> bytes_;
  std::uint64_t size_ = 0;
  const Platform& platform_;
};

// File output into the in-memory file system. Each Write checks the fault
// hook with "piece" first, so a test can fail a write halfway through a part.
class MemoryFileOutput final : public FileOutput {
 public:
  MemoryFileOutput(MemoryFiles& files, Text path, const Platform& platform)
      : files_(files), path_(std::move(path)), platform_(platform) {
    files_.files[path_].clear();
  }
  ~MemoryFileOutput() override { Abandon(); }
  void Write(std::span<const unsigned char> data) override {
    if (!open_) throw platform_.Fail(hr::InvalidCall);
    try {
      files_.Check("piece", path_);
    } catch (...) {
      Abandon();
      throw;
    }
    bytes_->resize(written_);
    bytes_->append(reinterpret_cast<const char*>(data.data()), data.size());
    written_ += data.size();
    files_.files[path_] = *bytes_;
    if (contents_) contents_->Grow(written_);
  }
  void Close() override {
    if (!open_) throw platform_.Fail(hr::InvalidCall);
    open_ = false;
  }
  void Abandon() noexcept override {
    if (!open_) return;
    open_ = false;
    files_.files.erase(path_);
  }
  std::shared_ptr<Spool> Contents() override {
    if (!contents_) {
      contents_ = std::make_shared<MemorySpool>(bytes_, platform_);
      contents_->Grow(written_);
    }
    return contents_;
  }

 private:
  MemoryFiles& files_;
  Text path_;
  const Platform& platform_;
  bool open_ = true;
  std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
  std::uint64_t written_ = 0;
  std::shared_ptr<MemorySpool> contents_;
};

class TestPlatform final : public Platform {
 public:
  TestPlatform() : real_(posix::Settings{}) {}
  // Under another system code page.
  explicit TestPlatform(int codepage)
      : real_([codepage] {
          posix::Settings settings;
          settings.codepage = codepage;
          return settings;
        }()) {}
  MemoryFiles files;

  const AnsiCodePage& CodePage() const override { return real_.CodePage(); }
  Text Lowercase(TextView text) const override { return real_.Lowercase(text); }
  Text FormatNumber2(double value) const override { return real_.FormatNumber2(value); }
  Text ModulePath() const override { return u"C:\\Program Files\\PallunUP.dll"; }
  std::int32_t CoerceToInt32(const Value& value) const override { return real_.CoerceToInt32(value); }
  Text Describe(std::uint32_t code) const override { return real_.Describe(code); }
  std::shared_ptr<FileSystem> CreateFileSystem() override { return std::make_shared<MemoryFileSystem>(files, *this); }
  // The memory files and their fault plan are the page thread's alone.
  bool ConcurrentFileOutput() const override { return false; }
  void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) override {
    files.Check("write", path);
    if (!replace && files.files.count(path)) throw Fail(hr::FileAlreadyExists);
    files.files[path] = std::string(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) override {
    files.Check("write", path);
    if (!replace && files.files.count(path)) throw Fail(hr::FileAlreadyExists);
    return std::make_unique<MemoryFileOutput>(files, path, *this);
  }
  std::shared_ptr<Spool> CreateSpool() override {
    files.Check("spool", u"");
    return std::make_shared<MemorySpool>(std::make_shared<std::string>(), *this);
  }

 private:
  posix::PosixPlatform real_;
};

// A Request whose TotalBytes can fail.
class FailingRequest final : public RequestObject {
 public:
  explicit FailingRequest(const Platform& platform) : platform_(platform) {}
  std::int32_t TotalBytes() override { throw platform_.Fail(hr::PermissionDenied); }
  Bytes BinaryRead(std::int32_t&) override { throw platform_.Fail(hr::PermissionDenied); }

 private:
  const Platform& platform_;
};

// A context whose Session getter can fail.
class TestContext final : public ScriptingContext {
 public:
  TestContext(std::shared_ptr<RequestObject> request, Text session_id)
      : request_(std::move(request)), session_(std::make_shared<host::FixedSession>(std::move(session_id))) {}
  std::function<void()> session_fault;
  std::shared_ptr<RequestObject> Request() override { return request_; }
  std::shared_ptr<SessionObject> Session() override {
    if (session_fault) session_fault();
    return session_;
  }
  std::shared_ptr<ServerObject> Server() override { return std::make_shared<ServerObject>(); }

 private:
  std::shared_ptr<RequestObject> request_;
  std::shared_ptr<SessionObject> session_;
};

// Builds a multipart body as a browser writes it.
class BodyBuilder {
 public:
  explicit BodyBuilder(std::string boundary = "----WebKitFormBoundaryTESTtestTEST1234")
      : boundary_(std::move(boundary)) {}
  BodyBuilder& Text(const std::string& name, const std::string& value) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  BodyBuilder& File(const std::string& name, const std::string& filename, const std::string& data) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    return *this;
  }
  std::string Build() const { return body_ + "--" + boundary_ + "--\r\n"; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace pallun::testing
