// `pallun page`: one upload object, the given steps run on it in order, one
// JSON line of result per step.
#include "host/page_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "host/json_text.h"
#include "host/options.h"
#include "host/page_context.h"
#include "host/steps.h"

namespace pallun::host {

namespace {

struct PageOptions {
  std::string body;
  std::string session;
  // 0 stands for "not given": the option itself accepts 1 and up, and BodyRequest then hands the
  // body out whole.
  std::int32_t piece_size = 0;
  PlatformOptions platform;
  std::vector<std::string> steps;
};

// Reads all of standard input; its size is only known at the end.
Bytes ReadStdin() {
  auto data = std::make_shared<std::string>();
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data->append(buffer, static_cast<std::size_t>(got));
  }
  // Taken only after the last append, which may move the characters. The returned Bytes shares
  // ownership of the string through this pointer, so the data lives as long as the Bytes does.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  return Bytes(std::shared_ptr<const void>(data, bytes), bytes, data->size());
}

// Usage errors and an unreadable or oversized body return 2 before any step has run. After that a
// step that fails with Failure or std::bad_alloc becomes an error line, the next step still runs,
// and the status is 0.
int RunPage(const PageOptions& options) {
  std::unique_ptr<posix::PosixPlatform> platform;
  std::vector<Step> steps;
  try {
    platform = std::make_unique<posix::PosixPlatform>(MakeSettings(options.platform));
    // All steps are parsed before the first one runs, so a malformed last step stops the command
    // before earlier ones have had any effect.
    for (const std::string& raw : options.steps) steps.push_back(ParseStep(raw));
  } catch (const std::exception& e) {
    std::cerr << "pallun page: " << e.what() << "\n";
    return 2;
  }

  std::shared_ptr<BodyRequest> request;
  if (options.body.empty()) {
    request = std::make_shared<BodyRequest>(Bytes());
  } else if (options.body == "-") {
    Bytes body = ReadStdin();
    // TotalBytes reports the size as a 32-bit signed number, so a larger body could not be
    // described to the page.
    if (body.size() > static_cast<std::size_t>(INT32_MAX)) {
      std::cerr << "pallun page: the body is larger than 2147483647 bytes\n";
      return 2;
    }
    request = std::make_shared<BodyRequest>(std::move(body));
  } else {
    // This function must close the descriptor on each error path; from the BodyRequest constructor
    // on, the request owns it. A regular file is required because the size comes from fstat and
    // the reads use pread, which a pipe does not support.
    int fd = ::open(options.body.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      std::cerr << "pallun page: cannot read the body file '" << options.body << "'\n";
      return 2;
    }
    if (st.st_size > INT32_MAX) {
      ::close(fd);
      std::cerr << "pallun page: the body file is larger than 2147483647 bytes\n";
      return 2;
    }
    // The request keeps a pointer to the platform. The platform is declared before it and so is
    // destroyed after it.
    request = std::make_shared<BodyRequest>(fd, st.st_size, *platform);
  }
  request->SetPieceSize(options.piece_size);
  const std::string session = options.session.empty() ? RandomSessionId() : options.session;
  auto context = std::make_shared<PageContext>(request, std::make_shared<FixedSession>(posix::FromUtf8(session)));

  // One object serves all steps, so what one step sets is there for the next.
  upload object(*platform);
  for (const Step& step : steps) {
    std::string line = "{\"step\":";
    AppendJsonString(line, posix::FromUtf8(step.raw));  // invalid UTF-8 shows as U+FFFD
    try {
      // The result is appended only once RunStep has returned. If it throws, the line still ends
      // after the step's text and the handler can add "error" in place of "result".
      std::string result = RunStep(step, object, context, *platform);
      line += ",\"result\":" + result + "}";
    } catch (const Failure& failure) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", failure.code());
      line += ",\"error\":{\"hresult\":\"";
      line += code;
      line += "\",\"description\":";
      AppendJsonString(line, failure.description());
      line += "}}";
    } catch (const std::bad_alloc&) {
      line += ",\"error\":{\"hresult\":\"0x800A0007\",\"description\":";
      AppendJsonString(line, platform->Describe(hr::OutOfMemory));
      line += "}}";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed for each step, so a reader on a pipe gets the line at once and finished lines
    // survive a crash in a later step.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

std::function<int()> AddPageCommand(CLI::App& app) {
  // Shared with the callback, because the parser writes into these fields after this function has
  // returned.
  auto options = std::make_shared<PageOptions>();
  CLI::App* page = app.add_subcommand("page", "Run page steps on one upload object and print one JSON line per step");
  page->add_option("--body", options->body, "Request body file, or - for standard input (default: empty body)");
  page->add_option("--session", options->session, "Session identifier (default: a random 9-digit number)");
  page->add_option("--piece-size", options->piece_size,
                   "Hand the body out in pieces of at most N bytes, as a web host does while it arrives "
                   "(GetInfo's streaming road; default: the body whole)")
      ->check(CLI::Range(1, INT32_MAX));
  AddPlatformOptions(*page, options->platform);
  page->add_option("STEP", options->steps,
                   "Steps: Member | Member=TEXT | Member(JSON,...), e.g. OnStartPage 'TempPath=C:\\temp' GetInfo "
                   "'Save(\"file1\")'");
  page->positionals_at_end();
  return [page, options]() -> int {
    // A negative status tells the caller that this subcommand was not chosen, so it goes on to the
    // next one.
    if (!*page) return -1;
    return RunPage(*options);
  };
}

}  // namespace pallun::host
