// Hooks: the call of a program without a shell, and the journal that keeps
// post events on disk and sends them until the hook takes them.
#include "host/serve_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

// Runs a hook program with its input and output on pipes under one deadline, and keeps a folder of
// event files that a background thread drains. HookJournal::Add puts a finished file in the folder
// and then raises a flag; Run lists the folder, passes each file's content to CallHook and deletes
// it once the hook approves. The folder is the queue itself, while the mutex guards just the two
// flags that wake or stop the sender. CallHook picks between the program and the URL, so the
// journal does not depend on which is in use.
extern char** environ;

namespace pallun::host::serve {

// Needs a non-empty settings.command, since its first entry is the program to run. A failure to
// start or a timeout leaves `reached` false with the reason in `failure`; once the program has
// ended by itself, its exit decides `approved`.
HookReply CallCommand(const HookSettings& settings, const std::string& payload) {
  HookReply reply;
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see the end of that input. The copies dup2 makes at 0 and
  // 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    reply.failure = std::strerror(errno);
    return reply;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    reply.failure = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return reply;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : settings.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then drops its copies of the child's ends; with out[1] still open here, the read
  // loop would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
    reply.failure = "cannot run " + settings.command[0] + ": " + std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    return reply;
  }
  // The payload in, the answer out, both without blocking past the deadline.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  std::size_t sent = 0;
  bool out_open = true;
  int in_fd = in[1];
  if (payload.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool late = false;
  // Input and output are served in the same loop because a program may answer before it has read
  // everything; writing the whole payload first could leave both sides blocked on full pipes. The
  // loop ends when the output closes, not when the payload is sent.
  while (out_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    // An interrupted poll starts over with the time left computed afresh, so signals do not extend
    // the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, payload.data() + sent, payload.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) sent = payload.size();  // it does not read its input
      if (sent == payload.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // POLLHUP counts as readable: the end of the output may be reported by it alone, and the read
    // that returns 0 is what ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t r = ::read(out[0], buffer, sizeof buffer);
      if (r > 0) {
        // Past the cap the output is still read but dropped, so a talkative program does not block
        // on a full pipe.
        if (reply.body.size() < kMostHookReply) reply.body.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        out_open = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  int status = 0;
  if (late) {
    // The program this call started, by its id.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    reply.failure = "no answer within " + std::to_string(settings.timeout.count()) + " s";
    return reply;
  }
  // Its output is closed: it ends now or soon; it is waited for until the deadline.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reply.failure = "no answer within " + std::to_string(settings.timeout.count()) + " s";
      return reply;
    }
    ::usleep(2000);
  }
  reply.reached = true;
  // A program killed by a signal gets 128 plus the signal's number, as in a shell: SIGKILL (9)
  // gives 137, which is not 0 and so refuses.
  reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  reply.approved = reply.status == 0;
  return reply;
}

// Quotes are ordinary characters here: run "a b" gives three words, the second being "a with its
// quote.
std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  if (out.empty()) throw std::invalid_argument("--hook-command needs a program");
  return out;
}

// The command wins when both a command and a URL are set.
HookReply CallHook(const HookSettings& settings, const std::string& payload) {
  return settings.command.empty() ? CallUrl(settings, payload) : CallCommand(settings, payload);
}

std::string NewEventId() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char text[48];
  // Zero padding makes the order of the text match the order of the numbers, which Run relies on
  // when it sorts file names: 1700000000000-000009 comes before 1700000000000-000010.
  std::snprintf(text, sizeof text, "%013lld-%06llu", static_cast<long long>(ms),
                static_cast<unsigned long long>(counter.fetch_add(1) % 1000000));
  return text;
}

HookJournal::HookJournal(HookSettings settings, Logger log) : settings_(std::move(settings)), log_(std::move(log)) {
  std::error_code ec;
  std::filesystem::create_directories(settings_.journal, ec);
  if (ec || !std::filesystem::is_directory(settings_.journal))
    throw std::runtime_error("--hook-journal: cannot create " + settings_.journal.string());
}

HookJournal::~HookJournal() { Stop(); }

// To be called once: assigning to a std::thread that is still joinable ends the process.
void HookJournal::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Waits for a call in progress, so it can take up to the hook's timeout. A second call, such as
// the destructor's after an explicit one, finds nothing to join.
void HookJournal::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HookJournal::Add(const std::string& id, const std::string& json) {
  const auto path = settings_.journal / (id + ".json");
  const auto temp = settings_.journal / ("." + id + ".tmp");
  // Written whole and synced, then renamed: the sender sees whole events only.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < json.size();) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    // The logger is called without the mutex, here on the caller's thread and in Run on the
    // sender's, so it must bear concurrent calls.
    log_("pallun serve: the hook event " + id + " could not be written to the journal: " + std::strerror(errno));
    return false;
  }
  {
    // Set only after the rename, so whoever sees the flag also finds the file in the folder.
    std::lock_guard<std::mutex> lock(mutex_);
    added_ = true;
  }
  wake_.notify_all();
  return true;
}

void HookJournal::Run() {
  auto wait = settings_.first_retry;
  for (;;) {
    // The oldest events first (their names sort by time).
    std::vector<std::filesystem::path> pending;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.journal, ec)) {
      const std::string name = entry.path().filename().string();
      // Names with a leading dot are events Add is still writing.
      if (!name.starts_with(".") && name.ends_with(".json")) pending.push_back(entry.path());
    }
    std::sort(pending.begin(), pending.end());
    bool failed = false;
    for (const auto& path : pending) {
      {
        // Held just for this check, not during the call, so Add and Stop need not wait for a slow
        // hook.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const HookReply reply = CallHook(settings_, text.str());
      if (reply.reached && reply.approved) {
        // The file goes only after approval; if the process dies in between, the event is sent
        // again under the same id.
        std::filesystem::remove(path, ec);
        wait = settings_.first_retry;
        continue;
      }
      log_("pallun serve: the hook did not take the event " + path.stem().string() + " (" +
           (reply.reached ? "status " + std::to_string(reply.status) : reply.failure) + "); it is sent again in " +
           std::to_string(wait.count()) + " ms");
      failed = true;
      // The events behind the failed one wait too, which keeps the order of sending.
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    if (failed) {
      // A new event does not cut the wait short: the hook is down.
      wake_.wait_for(lock, wait, [this] { return stop_; });
      // With the default settings the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is
      // cut to the limit; a delivered event sets the wait back to the first.
      wait = std::min<std::chrono::milliseconds>(wait * 2, settings_.longest_retry);
    } else {
      wake_.wait(lock, [this] { return stop_ || added_; });
    }
    // Cleared before the folder is listed again: an event added earlier is in that listing, and
    // one added later raises the flag anew, so the next wait returns at once.
    added_ = false;
    if (stop_) return;
  }
}

}  // namespace pallun::host::serve
