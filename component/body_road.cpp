// The whole-body road of GetInfo's per-part pipeline (component/part_roads.h).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "component/guard.h"
#include "component/part_roads.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

// Writes new files on a thread of its own, in the order they are handed
// over, while the walk goes on; each result is taken back in that order.
class FileWriter {
 public:
  struct Job {
    Text path;
    ByteSpan data;
    std::size_t row = 0;
    std::exception_ptr failure;  // what WriteNewFile raised, if anything
    bool written = false;        // WriteNewFile returned or raised
  };

  FileWriter(Platform& platform, std::size_t threads) : platform_(platform), threads_(threads) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_running_) thread.join();  // every file handed over is written first
  }

  // Starts the threads not yet running; false when not even one runs (the
  // system refused them), and the files are then written on the page's thread.
  bool Start() {
    while (threads_running_.size() < threads_) {
      try {
        threads_running_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        threads_ = threads_running_.size();  // asked once only
      }
    }
    return !threads_running_.empty();
  }
  // Hands a file over; Start() returned true.
  void Write(Text path, ByteSpan data, std::size_t row) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({std::move(path), data, row, nullptr});
      wake = idle_ > 0;
    }
    ++handed_;
    if (wake) wake_.notify_one();
  }
  // Every result taken back.
  bool Idle() const { return handed_ == 0; }
  // Results not yet taken back.
  std::size_t Pending() const { return handed_; }
  // The results at the front whose files are written, in order, waiting
  // until there are at least `least` (or every one is taken back).
  std::deque<Job> TakeWritten(std::size_t least) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::deque<Job> jobs;
    for (;;) {
      while (!jobs_.empty() && jobs_.front().written) {
        jobs.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
        --claimed_;
        --done_;
        --handed_;
      }
      if (jobs.size() >= least || handed_ == 0) return jobs;
      waiting_ = true;
      done_wake_.wait(lock);
      waiting_ = false;
    }
  }
  // Every result, in the order handed over, once the last file is written
  // (or failed); one wait, however many files.
  std::deque<Job> TakeAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    done_wake_.wait(lock, [&] { return done_ == jobs_.size(); });
    waiting_ = false;
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    claimed_ = done_ = 0;
    handed_ = 0;
    return jobs;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!stop_ && claimed_ == jobs_.size()) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      if (claimed_ == jobs_.size()) return;  // stopped, and nothing is left
      // A deque keeps its elements in place as it grows at the back, so the
      // job stays where it is while the lock is let go.
      Job& job = jobs_[claimed_++];
      lock.unlock();
      try {
        platform_.WriteNewFile(job.path, job.data, false);
      } catch (...) {
        job.failure = std::current_exception();
      }
      lock.lock();
      job.written = true;
      ++done_;
      if (waiting_) done_wake_.notify_one();
    }
  }

  Platform& platform_;
  std::size_t threads_;
  std::vector<std::thread> threads_running_;
  std::mutex mutex_;
  std::condition_variable wake_, done_wake_;
  std::deque<Job> jobs_;     // handed over and not yet taken back, in order
  std::size_t claimed_ = 0;  // of jobs_, the first claimed_ are being written or written
  std::size_t done_ = 0;     // how many of those are written (or failed)
  bool stop_ = false;
  unsigned idle_ = 0;       // threads waiting for a job
  bool waiting_ = false;    // the page's thread waits for every job
  std::size_t handed_ = 0;  // jobs not yet taken back (the page's thread only)
};

namespace {
// Four threads at most (file creation scales on tmpfs and ext4 to about
// that), one a processor, none beyond the files.
constexpr std::size_t kMostWriters = 4;
// The files handed over and not yet taken back are bounded, so that what
// they hold stays small however many files the form has.
constexpr std::size_t kMostPending = 256;
}  // namespace

BodyRoad::BodyRoad(upload& up, FieldTable& table, ByteSpan body, std::size_t files)
    : up_(up), table_(table), body_(body) {
  if (files > 1 && up.platform_.ConcurrentFileOutput()) {
    const std::size_t processors = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    writer_ = std::make_unique<FileWriter>(up.platform_, std::min({kMostWriters, processors, files}));
  }
}

BodyRoad::~BodyRoad() {
  try {
    Settle();
  } catch (...) {
    // leaving already with a failure of its own
  }
}

void BodyRoad::AddFileRow(const PartUnderWay& part) {
  table_.AddFileRow(part.name, static_cast<std::uint32_t>(part.data_at), static_cast<std::int32_t>(part.size),
                    part.base, part.extension_from, part.occurrence);
}

// Every check passes and the path is one this object holds no file at: the
// write is handed over as WriteTempFile would make it. A path it wrote before
// (or one being written) takes the page's thread, once the writes before are
// taken back.
bool BodyRoad::HandOver(const PartUnderWay& part) {
  const TextView field_name = table_.View(part.name);
  if (!writer_ || !paths::HasTempPath(field_name)) return false;
  Text path;
  try {
    path = up_.TempFilePath(field_name, part.occurrence);
  } catch (...) {
    return false;  // the page's thread meets the same failure and records it
  }
  if (up_.temp_files_.Owns(path) || writing_.count(path) != 0 || !writer_->Start()) return false;
  if (writer_->Pending() >= kMostPending) TakeBack(writer_->TakeWritten(kMostPending / 2));
  writing_.insert(path);
  writer_->Write(std::move(path), Data(part), table_.rows() - 1);
  return true;
}

void BodyRoad::Settle() {
  if (writer_ && !writer_->Idle()) TakeBack(writer_->TakeAll());
}

template <class Jobs>
void BodyRoad::TakeBack(Jobs&& jobs) {
  for (const FileWriter::Job& job : jobs) {
    writing_.erase(job.path);
    if (!job.failure) {
      up_.temp_files_.Add(job.path);
      table_.SetTempPathOf(job.row, job.path);
      continue;
    }
    // What WriteTempFile's guard and the pipeline record for a write that failed.
    try {
      std::rethrow_exception(job.failure);
    } catch (const Failure& failed) {
      up_.RecordFailure(failed);
    } catch (const std::bad_alloc&) {
      up_.RecordOutOfMemory();
    }
    up_.AddError(error_code::kTempWriteFailed, messages::kTempWriteFailed, table_.NameOf(job.row));
  }
}

bool BodyRoad::WriteTempFile(const PartUnderWay& part, Text& path) {
  return up_.WriteTempFile(table_.View(part.name), Data(part), part.occurrence, path);
}

}  // namespace pallun
