#include "host/serve_pipe.h"

#include <algorithm>

#include "platform/posix/posix_platform.h"

namespace pallun::host::serve {

BodyPipe::BodyPipe(std::int32_t total, bool known, std::size_t buffers, std::size_t buffer_size,
                   const Platform& platform)
    : total_(total), known_(known), buffer_size_(buffer_size), platform_(platform), buffers_(buffers) {
  for (std::size_t i = 0; i < buffers; ++i) free_.push_back(i);
}

std::span<unsigned char> BodyPipe::Take(std::function<void()> room) {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    room_ = std::move(room);
    return {};
  }
  taken_ = free_.back();
  free_.pop_back();
  Buffer& buffer = buffers_[taken_];
  // Made when first used: a small body touches one buffer only.
  if (!buffer.data) buffer.data.reset(new unsigned char[buffer_size_]);
  return {buffer.data.get(), buffer_size_};
}

void BodyPipe::Filled(std::size_t filled) {
  {
    std::lock_guard lock(mutex_);
    Buffer& buffer = buffers_[taken_];
    buffer.filled = filled;
    buffer.read = 0;
    if (filled == 0) {
      free_.push_back(taken_);
    } else {
      full_.push_back(taken_);
    }
    taken_ = SIZE_MAX;
  }
  arrived_.notify_all();
}

void BodyPipe::End() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  arrived_.notify_all();
}

void BodyPipe::Fail() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  arrived_.notify_all();
}

void BodyPipe::FilePartBegins(TextView base_name) {
  if (progress_) progress_->FileBegins(posix::ToUtf8(base_name));
}

// A buffer the page has read out goes back to the network side.
void BodyPipe::Give(std::size_t index) {
  std::function<void()> room;
  {
    std::lock_guard lock(mutex_);
    free_.push_back(index);
    room = std::move(room_);
    room_ = nullptr;
  }
  if (room) room();
}

Bytes BodyPipe::ReadPiece(std::int32_t most) {
  std::unique_lock lock(mutex_);
  if (most <= 0 || (known_ && delivered_ >= total_)) return Bytes();
  auto ready = [&] { return !full_.empty() || failed_ || ended_; };
  if (!ready()) {
    if (working_) --*working_;
    arrived_.wait(lock, ready);
    if (working_) ++*working_;
  }
  if (full_.empty()) {
    if (failed_) {
      if (progress_) progress_->End(true);
      throw platform_.Fail(hr::DeviceIO);  // the body stopped short
    }
    return Bytes();  // a body of unknown length ended
  }
  const std::size_t index = full_.front();
  Buffer& buffer = buffers_[index];
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(most), buffer.filled - buffer.read);
  const unsigned char* data = buffer.data.get() + buffer.read;
  buffer.read += length;
  delivered_ += static_cast<std::int64_t>(length);
  if (progress_) progress_->Read(length);
  if (buffer.read < buffer.filled) {
    // The rest of this buffer is the next piece; this one is a copy, as the
    // buffer cannot be handed back while a piece still points into it.
    return Bytes::Copy(std::span<const unsigned char>(data, length));
  }
  full_.pop_front();
  lock.unlock();
  // The piece keeps its buffer out of the round until the page lets it go.
  auto self = shared_from_this();
  std::shared_ptr<const void> owner(data, [self, index](const void*) { self->Give(index); });
  return Bytes(std::move(owner), data, length);
}

Bytes BodyPipe::BinaryRead(std::int32_t& count) {
  Bytes piece = ReadPiece(count);
  count = static_cast<std::int32_t>(piece.size());
  return piece;
}

void BodyPipe::Drain() {
  try {
    while (!ReadPiece(std::max<std::int32_t>(total_, 1)).empty()) {
    }
  } catch (const Failure&) {
    // The body stopped short: there is nothing more to read.
  }
}

}  // namespace pallun::host::serve
