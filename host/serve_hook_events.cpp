// The hooks' side of a connection in `pallun serve` (serve_hooks.h): the
// pre-upload call, run on a page thread so that no network thread waits on
// it, and the post events, written to the hook's journal.
#include <boost/asio/post.hpp>
#include <ctime>
#include <nlohmann/json.hpp>

#include "host/page_names.h"
#include "host/serve_impl.h"

namespace pallun::host::serve {

namespace {

using Json = nlohmann::ordered_json;

// Turns what happens to an upload into JSON events for the configured hook. Before the body is
// read, a snapshot of the request goes to the hook on a page thread, and the reply comes back to
// the connection's executor, where the request is either refused or its body started. Afterwards,
// refusals and results become journal entries, and a failure to build one is logged without
// changing the answer to the client. Each event gets its own id and a UTC time.
std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Writes one line, as JSON escapes line breaks inside strings, and replaces ill-formed UTF-8
// instead of throwing.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Header fields that carry secrets never go to a hook.
bool Secret(beast::string_view name) {
  // Compared without regard to letter case, as field names may come in any spelling.
  return beast::iequals(name, "authorization") || beast::iequals(name, "cookie") ||
         beast::iequals(name, "proxy-authorization");
}

}  // namespace

using Connection = Server::Impl::Connection;

// Returns true when the hook has taken over the request: the caller must then not start the body,
// since the reply handler does that or refuses. False means no pre-upload hook is set and the
// caller goes on itself.
bool Connection::PreUploadHook() {
  const auto& journal = server_.limits_.hooks;
  if (!journal || !journal->settings().pre_upload) return false;
  const auto& header = parser_->get();
  Json headers = Json::object();
  for (const auto& field : header) {
    const std::string name(field.name_string().data(), field.name_string().size());
    if (Secret(name)) continue;
    std::string lower = name;
    // Lower case makes different spellings of one field meet under the same key, so that their
    // values are joined below.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::string value(field.value().data(), field.value().size());
    // A field given more than once is joined as HTTP joins it.
    if (headers.contains(lower)) {
      headers[lower] = headers[lower].get<std::string>() + ", " + value;
    } else {
      headers[lower] = value;
    }
  }
  Json event = {{"event", "pre-upload"},
                {"id", NewEventId()},
                {"time", Now()},
                {"client", request_.client},
                {"method", request_.method},
                {"target", std::string(header.target().data(), header.target().size())},
                {"token", request_.token_label.empty() ? Json(nullptr) : Json(request_.token_label)},
                {"headers", std::move(headers)}};
  // The payload is complete before the post, so the page thread needs nothing from the parser.
  std::string payload = Dump(event) + "\n";
  // Stays set while the hook runs and is cleared first thing in the reply handler, on each
  // outcome.
  busy_ = true;
  // The shared pointer keeps the connection alive until the hook has answered.
  asio::post(server_.pages_, [self = shared_from_this(), payload = std::move(payload)] {
    HookReply reply = CallHook(self->server_.limits_.hooks->settings(), payload);
    // Goes back to the connection's own executor, so that its state is not changed from the page
    // thread.
    asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)] {
      self->busy_ = false;
      // A hook that cannot be reached refuses the upload with 503; it does not let it through.
      if (!reply.reached) {
        self->server_.Log("pallun serve: the pre-upload hook failed: " + reply.failure);
        return self->Refuse(503, "hook_unavailable", "hook_unavailable");
      }
      // Parsing without exceptions: a reply that is not JSON gives a value that is no object, so
      // the defaults below stand.
      const Json answer = Json::parse(reply.body, nullptr, false);
      if (!reply.approved) {
        // Its status (a 4xx or 5xx; a command's refusal is 403 unless it says)
        // and its message go to the client.
        int status = 403;
        std::string message = "上传被拒绝。";
        if (answer.is_object()) {
          if (answer.contains("status") && answer["status"].is_number_integer()) status = answer["status"].get<int>();
          if (answer.contains("message") && answer["message"].is_string())
            message = answer["message"].get<std::string>();
        }
        // For a hook that is not a command, its own 4xx or 5xx status wins over the one in the
        // JSON: a 422 reply with "status": 409 in its body is sent as 422.
        if (self->server_.limits_.hooks->settings().command.empty() && reply.status >= 400 && reply.status <= 599)
          status = reply.status;
        // A status in the JSON such as 200 must not turn a refusal into a success.
        if (status < 400 || status > 599) status = 403;
        return self->Refuse(status, "hook_refused", "hook_refused", nullptr, {{"message", message}});
      }
      // On approval an object is kept for the later checks, and any other reply still lets the
      // upload go on.
      if (answer.is_object()) self->request_.checks.hook_json = Dump(answer);
      self->StartBody();
    });
  });
  return true;
}

void Connection::PostRefused(int status, const char* code, const std::string& text) {
  const auto& journal = server_.limits_.hooks;
  if (!journal || !journal->settings().post_refuse) return;
  // Refusals of other requests, such as listings and downloads, make no event.
  if (request_.method != "POST" || !request_.path.starts_with("/upload")) return;
  try {
    const std::string id = NewEventId();
    Json event = {{"event", "post-refuse"}, {"id", id},     {"time", Now()},  {"client", request_.client},
                  {"status", status},       {"code", code}, {"message", text}};
    // The same id names the journal entry and stands inside the event.
    journal->Add(id, Dump(event) + "\n");
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the post-refuse event could not be made: ", e.what());
  }
}

void Connection::PostResult(const StreamedPage& page) {
  const auto& journal = server_.limits_.hooks;
  if (!journal) return;
  const bool saved = page.status == 200;
  // Status 200 counts as saved and any other as refused, and each kind has its own switch.
  if (!(saved ? journal->settings().post_save : journal->settings().post_refuse)) return;
  try {
    // A result that is not a JSON object is sent as null, with an empty file list.
    Json result = Json::parse(page.result_json, nullptr, false);
    if (!result.is_object()) result = Json(nullptr);
    // Each saved file: where it is on this machine, its size and SHA-256.
    Json files = Json::array();
    if (result.is_object()) {
      const Text folder = FolderPrefix(server_.settings_.up_to);
      for (const auto& field : result["fields"]) {
        // Skips text fields and files that were not saved; missing keys count as not saved or not
        // a file.
        if (!field.value("saved", false) || field.value("kind", "") != "file") continue;
        std::string path;
        // A name that cannot be resolved leaves the path empty, and the event still goes out with
        // the other details.
        try {
          path = posix::ResolvePath(server_.platform_.settings(),
                                    folder + posix::FromUtf8(field["savedAs"].get<std::string>()), server_.platform_)
                     .string();
        } catch (const std::exception&) {
        }
        files.push_back({{"field", field["index"]},
                         {"fileName", field["fileName"]},
                         {"savedAs", field["savedAs"]},
                         {"path", path},
                         {"size", field["size"]},
                         {"sha256", field.contains("sha256") ? field["sha256"] : Json(nullptr)}});
      }
    }
    const std::string id = NewEventId();
    Json event = {{"event", saved ? "post-save" : "post-refuse"},
                  {"id", id},
                  {"time", Now()},
                  {"client", request_.client},
                  {"session", request_.session_label},
                  {"status", page.status},
                  {"files", std::move(files)},
                  {"result", std::move(result)}};
    journal->Add(id, Dump(event) + "\n");
  } catch (const std::exception& e) {
    server_.Log("pallun serve: the post event could not be made: ", e.what());
  }
}

}  // namespace pallun::host::serve
