// Hooks of `pallun serve`: a program (--hook-command, run without a shell,
// the event's JSON on its standard input) or an HTTP endpoint (--hook-url,
// the JSON POSTed; over TLS for https://, the endpoint's certificate
// verified against the system's store or --hook-ca-file, and its name or
// address checked against the URL's host) told of each upload.
//
//   pre-upload   before the body is read, from the request's headers: the
//                hook approves (exit 0 / a 2xx answer) or refuses (its
//                status and message go to the client); its answer, a JSON
//                object, is in the upload's JSON answer under "hook".
//   post-save    the upload's result (every file's stored path and SHA-256)
//   post-refuse  a refused upload: its status, code and message (and the
//                result, when the page ran)
//
// Post events go into a journal on disk first (one file per event, written
// and synced before it is sent) and are sent from there, oldest first, by a
// thread of their own, again and again until the hook takes them; a sent
// event is removed from the journal. So a hook that is down loses nothing,
// and one restart of the host sends what the last run could not; each event
// carries an id that stays the same across retries. Every call is bounded
// by --hook-timeout; a hanging hook holds the one request that waits on its
// pre-upload answer, or delays the journal, and nothing else.
// The payloads are described by host/assets/hook-event.schema.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pallun::host::serve {

struct HookSettings {
  std::string url;                   // http[s]://HOST[:PORT]/PATH, or empty
  std::string ca_file;               // for https://: the CAs trusted instead of the system's store
  std::vector<std::string> command;  // the program and its arguments, or empty
  bool pre_upload = true;
  bool post_save = true;    // the post-save event (a page answered 200)
  bool post_refuse = true;  // the post-refuse event (a refused upload)
  bool PostEvents() const { return post_save || post_refuse; }
  std::chrono::seconds timeout{10};
  std::chrono::milliseconds first_retry{1000};  // the wait after a first failed send, doubled each time
  std::chrono::seconds longest_retry{60};       // up to this
  std::filesystem::path journal;                // the folder of the events not yet sent
};

// "CMD ARG ..." split on white space (no shell, no quoting); throws
// std::invalid_argument for an empty one.
std::vector<std::string> SplitCommand(const std::string& text);
// Throws std::invalid_argument for a URL that is not http[s]://HOST[:PORT]/PATH,
// and for https:// when the CA file (empty: the system's store) cannot be loaded.
void CheckHookUrl(const std::string& url, const std::string& ca_file = {});

struct HookReply {
  bool reached = false;  // the hook ran or answered (else `failure` says why)
  bool approved = false;
  int status = 0;    // the HTTP status, or for a command: its exit code
  std::string body;  // what it answered (at most 64 KiB)
  std::string failure;
};

// The most of a hook's answer that is kept.
inline constexpr std::size_t kMostHookReply = 64 * 1024;

// One call of the hook with `payload`, bounded by the timeout.
HookReply CallHook(const HookSettings& settings, const std::string& payload);
// The two ways of calling it: a POST to the URL, over TLS for https://
// (serve_hook_url.cpp), or the program run without a shell (serve_hooks.cpp).
HookReply CallUrl(const HookSettings& settings, const std::string& payload);
HookReply CallCommand(const HookSettings& settings, const std::string& payload);

// A new event id: the time in milliseconds and a counter, which sort in the
// order the events were made.
std::string NewEventId();

class HookJournal {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Creates the folder; throws std::runtime_error when it cannot.
  HookJournal(HookSettings settings, Logger log);
  ~HookJournal();
  // The sender thread: it sends what an earlier run left first.
  void Start();
  // Stops the sender; what is not sent stays in the journal.
  void Stop();
  // Writes the event (a JSON object with its "id") into the journal and
  // wakes the sender; false, logged, when it could not be written.
  bool Add(const std::string& id, const std::string& json);
  const HookSettings& settings() const { return settings_; }

 private:
  void Run();
  HookSettings settings_;
  Logger log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool added_ = false;
  std::thread thread_;
};

}  // namespace pallun::host::serve
