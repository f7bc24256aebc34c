// GetInfo: reads the request body and cuts every part out of it with the
// scanner (parse/scanner.h), which holds the byte rules. File rows point
// into the body. This is the whole-body road; a body handed out in pieces
// takes the streaming road of getinfo_stream.cpp.
//
// The work is split in two walks so that each part costs only what its row
// holds: the scan records every part's positions (nothing decoded or
// allocated per part); the second walk, with the part count known, makes a
// new field table at its final size and fills it, decoding names and values
// and running the acceptance checks of each file part in body order; the
// table then replaces the object's whole. A failure the scan found is raised
// once the parts before it are done, so what a page sees is what one walk
// doing both would leave.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "component/guard.h"
#include "component/part_text.h"
#include "parse/bytesearch.h"
#include "parse/scanner.h"
#include "results/field_table.h"
#include "results/messages.h"
#include "storage/paths.h"

namespace pallun {

namespace {

// Where one part lies in the body, as 1-based positions. A body is at most
// 2^31 - 1 bytes (its length is a 32-bit count), so every position fits 32 bits.
struct PartBounds {
  // The part header key; 0 for a part whose header block the disposition
  // reader read (positions start at 1).
  std::uint32_t header = 0;
  // Right after the quote that closes the name; for a part the reader read,
  // its index in PartCollector::read_headers.
  std::uint32_t name_end = 0;
  std::uint32_t client_from = 0;  // file parts: the file name key (1 for a file part the reader read)
  std::uint32_t client_end = 0;   // file parts: the quote that closes the client file name
  std::uint32_t data_start = 0;
  std::uint32_t data_end = 0;  // right after the data
  // A file part has a client file name, whose run starts at 1 or later.
  bool file() const { return client_from != 0; }
  bool read() const { return header == 0; }
};

// The parts found, in blocks that are never moved or copied as the list grows.
class PartList {
 public:
  PartBounds& Add() {
    if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<PartBounds[]>(kBlock));
    PartBounds& part = blocks_.back()[size_ & (kBlock - 1)];
    ++size_;
    return part;
  }
  const PartBounds& operator[](std::size_t i) const { return blocks_[i / kBlock][i & (kBlock - 1)]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<PartBounds[]>> blocks_;
  std::size_t size_ = 0;
};

// The scan's events as part positions in a body fed whole (every run is a
// view into it), and whether the part after the last one failed.
class PartCollector final : public ScanSink {
 public:
  PartList parts;
  std::vector<Disposition> read_headers;
  bool failed = false;

  void PartBegin() override { current_ = &parts.Add(); }
  void PartHeader(const ScannedHeader& header) override {
    PartBounds& part = *current_;
    if (header.road == HeaderRoad::kDisposition) {
      part.name_end = static_cast<std::uint32_t>(read_headers.size());
      if (header.file) part.client_from = 1;
      read_headers.push_back(*header.disposition);
    } else {
      part.header = Position(header.name_at);
      part.name_end = Position(header.name_at + header.name_run.size());
      if (header.file) {
        part.client_from = Position(header.client_at);
        part.client_end = Position(header.client_at + header.client_run.size());
      }
    }
    part.data_start = part.data_end = Position(header.data_at);
  }
  void PartData(ByteSpan piece) override { current_->data_end += static_cast<std::uint32_t>(piece.size()); }
  void PartEnd() override {}
  void PartFailed(ScanStage) override { failed = true; }

 private:
  // A 1-based body position: a body is at most 2^31 - 1 bytes (its length is
  // a 32-bit count), so every position fits 32 bits.
  static std::uint32_t Position(std::uint64_t offset) { return static_cast<std::uint32_t>(offset + 1); }
  PartBounds* current_ = nullptr;
};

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

}  // namespace

void upload::GetInfo() {
  Guarded(0, [&] {
    if (!objRequest) throw Fail(hr::ObjectNotSet);
    field_too_large_ = false;
    // The temporary files go into that folder and are removed from it at
    // the page's end: the file system may hold it open until then.
    if (objFileSystem && !strTempPath.empty()) objFileSystem->KeepFolderOpen(strTempPath);
    // One read of TotalBytes, as ASP hands out the body. A request that
    // hands out less (the web host, as the body arrives) is read in pieces
    // on the streaming road (getinfo_stream.cpp).
    const std::int32_t total = objRequest->TotalBytes();
    const Bytes body_bytes = objRequest->ReadPiece(total);
    if (static_cast<std::int64_t>(body_bytes.size()) < total && !body_bytes.empty()) {
      ReadInPieces(body_bytes, total);
      return 0;
    }
    // The `length` bytes at the 1-based position `from` (fewer where the body ends first).
    const ByteSpan whole = body_bytes.span();
    auto run = [&whole](std::int64_t from, std::int64_t length) {
      const auto at = std::min(static_cast<std::size_t>(from - 1), whole.size());
      return whole.subspan(at, std::min(static_cast<std::size_t>(length), whole.size() - at));
    };
    const AnsiCodePage& page = platform_.CodePage();

    // First walk: the positions of every part. Every part header found is
    // counted, the one whose part fails included.
    PartCollector collected;
    {
      Scanner::Options options;
      options.report_blocks = false;  // the rows need the runs only
      // A delimiter the streaming road could not hold fails here too.
      options.max_held = Scanner::kGetInfoHeld;
      Scanner scanner(collected, options);
      scanner.FeedLast(body_bytes.span());
    }
    const PartList& parts = collected.parts;
    std::optional<Failure> failure;
    if (collected.failed) failure = Fail(hr::InvalidCall);
    // The part that failed has its header counted but no row.
    const std::size_t rows = failure ? parts.size() - 1 : parts.size();

    // Second walk: the rows, in a new table made once at its final size
    // (one spare row at the end), and, as a hint, room for their texts: a
    // decoded text has at most one code unit per byte of its run, and a name
    // or client file name also loses the key it starts with and a quote. The
    // longest such header run is added once, as one may be decoded whole
    // before its keys are removed.
    std::size_t files = 0;
    std::size_t text_units = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const PartBounds& part = parts[i];
      auto add_header = [&](std::size_t run, std::size_t key) {
        text_units += run > key ? run - key : 0;
        longest = std::max(longest, run);
      };
      if (part.read()) {
        const Disposition& read = collected.read_headers[part.name_end];
        add_header(read.name.size(), 0);
        if (part.file()) add_header(read.file_name_text ? read.file_name_text->size() : read.file_name.size(), 0);
      } else {
        add_header(part.name_end - part.header, byte_rules::kNameKey.size());
        if (part.file()) add_header(part.client_end - part.client_from, byte_rules::kFileNameKey.size());
      }
      if (part.file()) {
        ++files;
      } else {
        text_units += part.data_end - part.data_start;
        // A host's cap on text values (MaxFieldSize) holds on this road too.
        if (max_field_size_ > 0 && static_cast<std::int64_t>(part.data_end - part.data_start) > max_field_size_) {
          field_too_large_ = true;
        }
      }
    }
    if (field_too_large_) throw Fail(hr::InvalidCall);
    FieldTable table;
    table.Reserve(rows + 1, files, text_units + longest);
    table.SetBody(body_bytes);
    // Windows file names ignore letter case, so "F" after "f" is a later part
    // of the same temporary file name and gets a path of its own.
    part_text::NameCounter counter(platform_, table);

    // With two files or more, and a platform that allows it, the accepted
    // files are written on threads of their own while the walk goes on.
    // Their results are taken back in body order, before anything else is
    // recorded, so the messages, the rows and the files are those of a walk
    // that writes each file in its turn.
    std::set<Text> writing;  // the paths handed over and not yet taken back
    std::optional<FileWriter> writer;
    // Four threads at most (file creation scales on tmpfs and ext4 to about
    // that), one a processor, none beyond the files.
    constexpr std::size_t kMostWriters = 4;
    if (files > 1 && platform_.ConcurrentFileOutput()) {
      const std::size_t processors = std::max<std::size_t>(1, std::thread::hardware_concurrency());
      writer.emplace(platform_, std::min({kMostWriters, processors, files}));
    }
    auto take_back_jobs = [&](const std::deque<FileWriter::Job>& jobs) {
      for (const FileWriter::Job& job : jobs) {
        writing.erase(job.path);
        if (!job.failure) {
          temp_files_.Add(job.path);
          table.SetTempPathOf(job.row, job.path);
          continue;
        }
        // What WriteTempFile's guard and CheckFilePart record for a write that failed.
        try {
          std::rethrow_exception(job.failure);
        } catch (const Failure& failed) {
          RecordFailure(failed);
        } catch (const std::bad_alloc&) {
          RecordOutOfMemory();
        }
        AddError(error_code::kTempWriteFailed, messages::kTempWriteFailed, table.NameOf(job.row));
      }
    };
    auto take_back = [&] {
      if (writer && !writer->Idle()) take_back_jobs(writer->TakeAll());
    };
    // The files handed over and not yet taken back are bounded, so that
    // what they hold stays small however many files the form has.
    constexpr std::size_t kMostPending = 256;
    // Should the walk stop early, the files written are still this object's
    // to remove when the page ends.
    struct TakeBackOnExit {
      decltype(take_back)& take;
      ~TakeBackOnExit() {
        try {
          take();
        } catch (...) {
          // leaving already with a failure of its own
        }
      }
    } take_back_on_exit{take_back};

    lngFieldCount = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const PartBounds& part = parts[i];
      ++lngFieldCount;
      const Disposition* read = part.read() ? &collected.read_headers[part.name_end] : nullptr;
      const FieldTable::TextRun name = table.AddText([&](Text& out) {
        part_text::AppendName(
            *this, page, out, read,
            read ? ByteSpan{} : run(part.header, static_cast<std::int64_t>(part.name_end) - part.header));
      });
      const std::int32_t occurrence = counter.Count(table.View(name), i);
      const std::int64_t size = static_cast<std::int64_t>(part.data_end) - part.data_start;
      if (part.file()) {
        std::uint32_t extension_from = 0;
        const FieldTable::TextRun base = table.AddText([&](Text& out) {
          extension_from = part_text::AppendBaseName(
              *this, page, out, read,
              read ? ByteSpan{} : run(part.client_from, static_cast<std::int64_t>(part.client_end) - part.client_from));
        });
        table.AddFileRow(name, part.data_start - 1, static_cast<std::int32_t>(size), base, extension_from, occurrence);
        const TextView field_name = table.View(name);
        const ByteSpan data = run(part.data_start, size);
        const TextView extension = table.View(base).substr(extension_from);
        bool handed = false;
        if (writer && size > 0 && size <= lngMaxSize && paths::HasTempPath(field_name)) {
          // Every check CheckFilePart makes before its write passes, and the
          // path is one this object holds no file at: the write is handed
          // over as WriteTempFile would make it. A check that fails (a message
          // to record) or a path it wrote before take the road below, once
          // the writes before are taken back.
          Text checked(extension);
          Text path;
          try {
            if (ExtensionAllowed(checked)) path = TempFilePath(field_name, occurrence);
          } catch (...) {
            path.clear();  // the road below meets the same failure and records it
          }
          if (!path.empty() && !temp_files_.Owns(path) && writing.count(path) == 0 && writer->Start()) {
            if (writer->Pending() >= kMostPending) take_back_jobs(writer->TakeWritten(kMostPending / 2));
            writing.insert(path);
            writer->Write(std::move(path), data, table.rows() - 1);
            handed = true;
          }
        }
        if (!handed) {
          take_back();
          const Text written = CheckFilePart(field_name, data, static_cast<std::int32_t>(size), extension, occurrence);
          if (!written.empty()) table.SetTempPath(written);
        }
      } else {
        const FieldTable::TextRun value =
            table.AddText([&](Text& out) { AppendBytesAsText(out, run(part.data_start, size)); });
        table.AddTextRow(name, value, static_cast<std::int32_t>(size), occurrence);
      }
    }
    take_back();
    lngFieldCount = static_cast<std::int32_t>(parts.size());
    if (failure) throw *failure;

    table.AddSpareRow();
    field_table_ = std::move(table);
    return 0;
  });
}

}  // namespace pallun
