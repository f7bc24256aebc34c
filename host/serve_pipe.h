// The hand-off of a request body between `pallun serve`'s network thread,
// which reads it from the socket, and the thread that runs the upload page,
// which reads it as the page's Request while GetInfo runs. A fixed set of
// buffers goes round between the two: the socket is read only into a free
// buffer, so it is read only as fast as the page takes the body, and a
// request holds no more of its body than those buffers whatever its size.
// A body of unknown length (chunked) hands out at most `total` bytes, the
// request limit, and ends where the network side says it does (End).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/serve_progress.h"
#include "platform/platform.h"

namespace pallun::host::serve {

class BodyPipe final : public RequestObject, public std::enable_shared_from_this<BodyPipe> {
 public:
  // A body of `total` bytes through `buffers` buffers of `buffer_size`
  // bytes. `room` is called (on the page's thread) when a buffer comes free
  // while the network side waits for one. A body of unknown length (`known`
  // false) is at most `total` bytes and ends only with End or Fail, so the
  // page never takes a body that may yet outgrow the limit as complete.
  BodyPipe(std::int32_t total, bool known, std::size_t buffers, std::size_t buffer_size, const Platform& platform);

  // ---- the network side
  // A free buffer to read into, or an empty span when every buffer is in use:
  // then `room` is called once one comes back.
  std::span<unsigned char> Take(std::function<void()> room);
  // The first `filled` bytes of the buffer last taken are the body's next bytes.
  void Filled(std::size_t filled);
  // A body of unknown length is complete: once the page has read what came,
  // its reads return nothing.
  void End();
  // The body will not come whole (the client went, a refusal): the page's
  // reads of what is not there fail.
  void Fail();

  // ---- the page side
  // While a read waits for bytes, `working` (the count of pages at work)
  // does not count this page: a page waiting for its body holds no page slot.
  void CountWaits(std::atomic<std::size_t>* working) { working_ = working; }
  // The body's progress is published (?progressid=): bytes handed to the
  // page, and the file part under way.
  void TrackProgress(std::shared_ptr<UploadProgress> progress) { progress_ = std::move(progress); }
  const std::shared_ptr<UploadProgress>& progress() const { return progress_; }
  std::int32_t TotalBytes() override { return total_; }
  Bytes BinaryRead(std::int32_t& count) override;
  // The next bytes that have come, at most `most`; waits for them.
  Bytes ReadPiece(std::int32_t most) override;
  void FilePartBegins(TextView base_name) override;
  // Reads and drops what is left of the body, so the network side finishes it.
  void Drain();

 private:
  struct Buffer {
    std::unique_ptr<unsigned char[]> data;
    std::size_t filled = 0;
    std::size_t read = 0;
  };
  void Give(std::size_t index);

  const std::int32_t total_;
  const bool known_;
  const std::size_t buffer_size_;
  const Platform& platform_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Buffer> buffers_;
  std::vector<std::size_t> free_;
  std::deque<std::size_t> full_;
  std::size_t taken_ = SIZE_MAX;  // the buffer the network side reads into
  std::function<void()> room_;
  std::int64_t delivered_ = 0;  // bytes the page has been handed
  bool failed_ = false;
  std::shared_ptr<UploadProgress> progress_;
  bool ended_ = false;
  std::atomic<std::size_t>* working_ = nullptr;
};

}  // namespace pallun::host::serve
