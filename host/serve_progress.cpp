/*
 * Follows uploads by an identifier taken from a request target's query and reports their progress
 * as JSON. The table maps each identifier to a shared entry, which the body's reader updates
 * (BodyPipe does so through Read, FileBegins and End) while polls look it up. The table and each
 * entry have their own mutex; Sweep takes an entry's while the table's is held, so an entry must
 * never call back into the table under its own.
 */
#include "host/serve_progress.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace pallun::host::serve {

namespace {

// How long an ended upload's figures stay, for a page polling a last time.
constexpr std::chrono::seconds kKeptAfterEnd{30};
// At most this many uploads are followed at once; past it the oldest ended
// ones go first, and a new one is not followed while every entry is live.
constexpr std::size_t kMostEntries = 4096;

}  // namespace

bool ValidProgressId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::string> ProgressIdOf(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("progressid=")) {
      const std::string_view id = pair.substr(11);
      // The first progressid decides: a bad value gives nothing, even if a valid one follows.
      // Nothing is percent-decoded, so "a%20b" fails on its '%'.
      return ValidProgressId(id) ? std::optional<std::string>(std::string(id)) : std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void UploadProgress::FileBegins(std::string name) {
  const std::lock_guard lock(mutex_);
  file_name_ = std::move(name);
}

void UploadProgress::End(bool failed) {
  const std::lock_guard lock(mutex_);
  // The first end stands, so a failure BodyPipe has reported cannot turn into success later.
  if (ended_) return;
  ended_ = true;
  failed_ = failed;
  ended_at_ = std::chrono::steady_clock::now();
}

bool UploadProgress::EndedBefore(std::chrono::steady_clock::time_point when) const {
  const std::lock_guard lock(mutex_);
  return ended_ && ended_at_ < when;
}

std::string UploadProgress::Json() const {
  const std::lock_guard lock(mutex_);
  const std::uint64_t read = read_;
  // An ended upload's clock stops, which keeps its rate the same from poll to poll.
  const auto until = ended_ ? ended_at_ : std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(until - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
  const bool done = ended_ && !failed_;
  std::int64_t percent = 0;
  if (done) {
    percent = 100;
  } else if (total_ > 0) {
    // Held at 99 until End, even with every byte read: 50 of 200 bytes gives 25, 200 of 200 gives
    // 99.
    percent = static_cast<std::int64_t>(std::min<std::uint64_t>(read * 100 / total_, 99));
  }
  std::int64_t left = 0;
  if (!ended_ && total_ > read && rate > 0) {
    left = static_cast<std::int64_t>(std::ceil(static_cast<double>(total_ - read) / rate));
  }
  nlohmann::json out = {{"bytesRead", read},      {"totalBytes", total_},       {"percent", percent},
                        {"bytesPerSecond", rate}, {"secondsLeft", left},        {"fileName", file_name_},
                        {"done", done},           {"failed", ended_ && failed_}};
  // A file name that is not valid UTF-8 would make dump throw by default; replace substitutes the
  // bad bytes.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::shared_ptr<UploadProgress> ProgressTable::Begin(const std::string& id, std::uint64_t total) {
  auto entry = std::make_shared<UploadProgress>(total);
  const std::lock_guard lock(mutex_);
  Sweep();
  // An identifier already in the table is taken over by the new upload, even when the table is
  // full.
  if (entries_.size() >= kMostEntries && !entries_.contains(id)) return entry;  // followed by nobody
  entries_[id] = entry;
  return entry;
}

std::string ProgressTable::Json(std::string_view id) {
  std::shared_ptr<UploadProgress> entry;
  {
    const std::lock_guard lock(mutex_);
    Sweep();
    if (ValidProgressId(id)) {
      if (auto it = entries_.find(id); it != entries_.end()) entry = it->second;
    }
  }
  // Written after the table's lock is released; the shared pointer keeps the entry alive if a
  // sweep drops it meanwhile.
  if (entry) return entry->Json();
  // An unknown or invalid identifier gets the figures of an upload with nothing read, neither done
  // nor failed.
  return UploadProgress(0).Json();
}

// Called with the mutex held.
void ProgressTable::Sweep() {
  const auto before = std::chrono::steady_clock::now() - kKeptAfterEnd;
  std::erase_if(entries_, [&](const auto& item) { return item.second->EndedBefore(before); });
}

ProgressTable& ServeProgress() {
  static ProgressTable table;
  return table;
}

}  // namespace pallun::host::serve
