// File output piece by piece and anonymous spools: the storage of the
// streaming road, where a file part is written while the body arrives.
//
// Both write and read with explicit offsets (pwrite, pread), so an output and
// the spool of its contents, which hold descriptors of one open file, never
// move each other's file position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/folder_names.h"
#include "platform/posix/posix_platform.h"

namespace pallun::posix {

namespace {

// Writes every byte at `offset`, resuming after partial writes and
// interruptions. Returns 0 or the errno of the failure.
int WriteAllAt(int fd, std::span<const unsigned char> data, std::uint64_t offset) {
  const unsigned char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, at, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    at += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// A spool over an open descriptor it owns; what it holds ends at size_.
class DescriptorSpool final : public Spool {
 public:
  DescriptorSpool(int fd, std::uint64_t size, const Platform& platform) : fd_(fd), size_(size), platform_(platform) {}
  ~DescriptorSpool() override { ::close(fd_); }
  DescriptorSpool(const DescriptorSpool&) = delete;
  DescriptorSpool& operator=(const DescriptorSpool&) = delete;

  std::uint64_t size() const override { return size_; }
  void Append(std::span<const unsigned char> data) override {
    if (int error = WriteAllAt(fd_, data, size_)) throw platform_.Fail(CodeOfErrno(error));
    size_ += data.size();
  }
  void Read(std::uint64_t offset, std::span<unsigned char> into) override {
    if (offset > size_ || into.size() > size_ - offset) throw platform_.Fail(hr::DeviceIO);
    while (!into.empty()) {
      const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw platform_.Fail(CodeOfErrno(errno));
      if (n == 0) throw platform_.Fail(hr::DeviceIO);  // the file was cut short under us
      into = into.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }
  // The output's writes went to the same file: they are now held.
  void Grow(std::uint64_t size) { size_ = size; }

 private:
  int fd_;
  std::uint64_t size_;
  const Platform& platform_;
};

class PosixFileOutput final : public FileOutput {
 public:
  PosixFileOutput(int folder, std::string name, int fd, const Platform& platform)
      : folder_(folder), name_(std::move(name)), fd_(fd), platform_(platform) {}
  ~PosixFileOutput() override {
    Abandon();
    ::close(folder_);
  }
  PosixFileOutput(const PosixFileOutput&) = delete;
  PosixFileOutput& operator=(const PosixFileOutput&) = delete;

  void Write(std::span<const unsigned char> data) override {
    if (fd_ < 0) throw platform_.Fail(hr::InvalidCall);
    if (int error = WriteAllAt(fd_, data, written_)) {
      Remove();
      throw platform_.Fail(CodeOfErrno(error));
    }
    written_ += data.size();
    if (contents_) contents_->Grow(written_);
  }

  void Close() override {
    if (fd_ < 0) throw platform_.Fail(hr::InvalidCall);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      FolderNames::Shared().Remove(folder_, name_);
      throw platform_.Fail(CodeOfErrno(error));
    }
  }

  void Abandon() noexcept override {
    if (fd_ >= 0) Remove();
  }

  std::shared_ptr<Spool> Contents() override {
    if (!contents_) {
      if (fd_ < 0) throw platform_.Fail(hr::InvalidCall);
      const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) throw platform_.Fail(CodeOfErrno(errno));
      contents_ = std::make_shared<DescriptorSpool>(copy, written_, platform_);
    }
    return contents_;
  }

 private:
  // Removes the file from its name and closes the output; the spool of its
  // contents, if one was taken, still holds what was written.
  void Remove() noexcept {
    FolderNames::Shared().Remove(folder_, name_);
    ::close(fd_);
    fd_ = -1;
  }

  int folder_;        // the folder that holds the file
  std::string name_;  // its entry there
  int fd_;
  std::uint64_t written_ = 0;
  std::shared_ptr<DescriptorSpool> contents_;
  const Platform& platform_;
};

}  // namespace

std::unique_ptr<FileOutput> PosixPlatform::CreateNewFile(const Text& path, bool replace) {
  int folder = -1;
  std::string name;
  // Opened for reading too, so that the spool of its contents can read it back.
  const int fd = OpenNewFile(settings_, path, replace, *this, folder, name);
  return std::make_unique<PosixFileOutput>(folder, std::move(name), fd, *this);
}

std::shared_ptr<Spool> PosixPlatform::CreateSpool() {
  const std::filesystem::path folder = settings_.spool_folder.empty() ? "/tmp" : settings_.spool_folder;
  // An unnamed file: nothing to remove afterwards, nothing another process can open.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string name = (folder / ".pallun-spool-XXXXXX").native();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw Fail(errno == ENOENT ? hr::PathNotFound : CodeOfErrno(errno));
  return std::make_shared<DescriptorSpool>(fd, 0, *this);
}

}  // namespace pallun::posix
