/*
 * Registers the command-line options of the serve command and turns the parsed values into a
 * ServeConfig. AddServeOptions ties the options to one shared ServeOptions, which CLI11 fills
 * while parsing; MakeServeConfig then checks the values and passes one config through four steps.
 * Their order matters, because later steps read what earlier ones wrote: the hook journal needs
 * drive C, and the access check needs the endpoint and the hook. Building the config also acts on
 * the machine, since it creates folders and loads the token file. The checks here report a bad
 * value as std::invalid_argument.
 */
#include "host/serve_options.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>

#include "host/serve_hooks.h"

namespace pallun::host {

using boost::asio::ip::tcp;

namespace {

// A folder setting on a mapped drive, created when missing.
void MakeFolder(const char* option, const std::string& folder, const posix::Settings& settings,
                const Platform& platform) {
  // Only the shape is checked here; ResolvePath judges the drive and the rest of the path. The
  // size test comes first so that folder[1] exists: an empty text or "C" stops there, while "/tmp"
  // fails because its second character is not a colon.
  if (folder.size() < 2 || folder[1] != ':')
    throw std::invalid_argument(std::string(option) + " takes a drive path such as C:\\temp, not '" + folder + "'");
  std::filesystem::path host;
  try {
    host = posix::ResolvePath(settings, posix::FromUtf8(folder), platform);
  } catch (const Failure&) {
    // The path layer's Failure becomes std::invalid_argument, so a caller meets an unusable folder
    // in the same way as the other bad options.
    throw std::invalid_argument(std::string(option) + " '" + folder + "' is not a usable path on a mapped drive");
  }
  std::error_code ec;
  // A folder that is already there is no error, so a restart passes. The is_directory test is for
  // a path that exists as something else, such as a plain file.
  std::filesystem::create_directories(host, ec);
  if (ec || !std::filesystem::is_directory(host))
    throw std::invalid_argument(std::string(option) + ": cannot create the folder " + host.string());
}

// The platform (drive C, the code page and its charset) and the page's folders.
void MakePlatform(const ServeOptions& options, ServeConfig& config) {
  auto& platform = config.platform;
  auto& charset = config.charset;
  auto& drive_c = config.drive_c;
  posix::Settings settings = MakeSettings(options.platform);
  // The data folder counts only when no drive setting has mapped C; otherwise it is neither
  // created nor used. The path is made absolute so that a later change of the working directory
  // cannot move the drive: "data", started in /srv, becomes /srv/data.
  if (!settings.drives.count('C')) {
    std::error_code ec;
    std::filesystem::create_directories(options.data, ec);
    if (ec) throw std::invalid_argument("cannot create the data folder '" + options.data + "': " + ec.message());
    settings.drives['C'] = std::filesystem::absolute(options.data).lexically_normal();
  }
  drive_c = settings.drives['C'];
  // Settled before the platform is built and the page's folders are made, so a code page without a
  // charset stops the start before either exists.
  auto name = serve::CharsetOf(settings.codepage);
  if (!name)
    throw std::invalid_argument("code page " + std::to_string(settings.codepage) +
                                " has no charset browsers know (use 65001, 936, 932, 949, 950, 874, 866 or 1250-1258)");
  charset = *name;
  // The platform is built twice. The spool folder in the settings is a host path, and getting it
  // from the drive path of --temp-path takes a platform, so this first one serves to resolve and
  // create the folders. It does not know the spool folder yet.
  platform = std::make_unique<posix::PosixPlatform>(settings);
  MakeFolder("--temp-path", options.temp_path, platform->settings(), *platform);
  MakeFolder("--up-to", options.up_to, platform->settings(), *platform);
  // The streaming road's spools (the data of file parts that get no
  // temporary file) go beside the temporary files, on the data disk, not
  // into a /tmp that may be held in memory.
  settings.spool_folder = posix::ResolvePath(settings, posix::FromUtf8(options.temp_path), *platform);
  // Built from the completed settings. The assignment destroys the first platform, so no pointer
  // or reference to it may be kept past this line.
  platform = std::make_unique<posix::PosixPlatform>(settings);
}

// The upload page's settings and the server's limits.
void SetPageAndLimits(const ServeOptions& options, ServeConfig& config) {
  auto& page = config.page;
  auto& limits = config.limits;
  auto& endpoint = config.endpoint;
  // Stays in force for a text that is neither overwrite nor rename. Other words than the three
  // modes are already stopped at parsing by the option's IsMember check.
  serve::OnExists on_exists = serve::OnExists::Refuse;
  // The upper bound also means that the cast of max_request to a signed 64-bit number, made below
  // for the field limit, cannot change its value.
  if (options.max_request == 0 || options.max_request > static_cast<std::uint64_t>(INT32_MAX))
    throw std::invalid_argument("--max-request is from 1 to 2147483647 bytes");
  if (options.read_timeout == 0) throw std::invalid_argument("--read-timeout is at least 1 second");
  if (options.max_concurrent == 0) throw std::invalid_argument("--max-concurrent is at least 1");
  if (options.on_exists == "overwrite" || options.overwrite) {
    // The flag wins over "refuse" and agrees with "overwrite"; both give Overwrite. With "rename"
    // the two settings contradict each other, so that pair throws instead of one silently winning.
    if (options.overwrite && options.on_exists != "refuse" && options.on_exists != "overwrite")
      throw std::invalid_argument("--overwrite is --on-exists overwrite; it cannot go with --on-exists " +
                                  options.on_exists);
    on_exists = serve::OnExists::Overwrite;
  } else if (options.on_exists == "rename") {
    on_exists = serve::OnExists::Rename;
  }
  // Must be set before SetAccessAndServices, which decides by this address whether serving without
  // tokens is allowed.
  endpoint = ParseListen(options.listen);

  page.allow_exts = posix::FromUtf8(options.allow_exts);
  page.max_size = options.max_size;
  page.temp_path = posix::FromUtf8(options.temp_path);
  page.up_to = posix::FromUtf8(options.up_to);
  page.on_exists = on_exists;
  // platform.language holds a value even when the option was not given, so language_given is what
  // tells the cases apart. Without the option page.language is left as it was and pages follow the
  // visitor; with it, "en" gives English and any other value Chinese.
  if (options.language_given) {
    page.language = options.platform.language == "en" ? serve::PageLanguage::English : serve::PageLanguage::Chinese;
  }
  limits.trust_proxy = options.trust_proxy;
  page.max_request = options.max_request;
  if (options.max_field_size < 0) throw std::invalid_argument("--max-field-size is 0 or more bytes");
  // 0: a text field may take the whole request.
  page.max_field_size =
      options.max_field_size == 0 ? static_cast<std::int64_t>(options.max_request) : options.max_field_size;
  limits.max_request = options.max_request;
  limits.read_timeout = std::chrono::seconds(options.read_timeout);
  // Zero is accepted here, unlike for the read timeout, because it has a meaning of its own: close
  // at once.
  limits.drain = std::chrono::seconds(options.drain_seconds);
  limits.max_concurrent = options.max_concurrent;
  if (options.limits.max_connections == 0) throw std::invalid_argument("--max-connections is at least 1");
  limits.max_connections = options.limits.max_connections;
  limits.clients = options.limits.clients;
  limits.min_body_rate = options.limits.min_body_rate;
  limits.body_grace = std::chrono::seconds(options.body_grace);
  limits.max_parts = options.limits.max_parts;
  // Splits at commas, and the condition is <= so that the text after the last comma is taken too.
  // For "one, ,two" (9 characters) start goes 0, 4, 6 and then 10, which ends the loop; "one" and
  // "two" are kept and the blank entry is dropped. An empty list makes one pass and adds nothing.
  for (std::size_t start = 0; start <= options.allowed_hosts.size();) {
    std::size_t end = options.allowed_hosts.find(',', start);
    if (end == std::string::npos) end = options.allowed_hosts.size();
    std::string name = options.allowed_hosts.substr(start, end - start);
    // Trims spaces on both sides. For an entry of spaces alone the first erase empties the name;
    // the search in the next line then finds nothing, and npos + 1 wraps to 0, so that erase has
    // nothing left to remove.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) limits.allowed_hosts.push_back(name);
    start = end + 1;
  }
  if (options.log_format != "text" && options.log_format != "json")
    throw std::invalid_argument("--log-format is text or json");
  limits.json_log = options.log_format == "json";
  // The resumable road (/tus/).
  limits.tus_max_size = options.limits.tus_max_size;
  if (options.tus_expire == 0) throw std::invalid_argument("--tus-expire is at least 1 second");
  limits.tus_expire = std::chrono::seconds(options.tus_expire);
  limits.tus_fsync = options.limits.tus_fsync;
}

// --hook-url or --hook-command: the hook's settings and its journal.
void SetHook(const ServeOptions& options, ServeConfig& config) {
  auto& page = config.page;
  auto& limits = config.limits;
  const auto& drive_c = config.drive_c;
  // With neither option limits.hooks stays null, and SetAccessAndServices tests for that before it
  // reads the hook's settings.
  if (!options.hook_url.empty() || !options.hook_command.empty()) {
    if (!options.hook_url.empty() && !options.hook_command.empty())
      throw std::invalid_argument("--hook-url and --hook-command: give one of them");
    serve::HookSettings hook;
    if (!options.hook_url.empty()) {
      serve::CheckHookUrl(options.hook_url, options.hook_ca_file);
      hook.url = options.hook_url;
      hook.ca_file = options.hook_ca_file;
    } else {
      hook.command = serve::SplitCommand(options.hook_command);
    }
    // Cleared first so that the list alone decides: an event that is not named stays off, whatever
    // HookSettings starts with. "pre-upload,post" turns on all three, since "post" stands for both
    // post events.
    hook.pre_upload = hook.post_save = hook.post_refuse = false;
    for (std::size_t start = 0; start <= options.hook_events.size();) {
      std::size_t end = options.hook_events.find(',', start);
      if (end == std::string::npos) end = options.hook_events.size();
      // Names are compared exactly, without the trimming the allowed hosts get, so "pre-upload,
      // post" throws because of its space. Empty entries, as after a trailing comma, are skipped.
      const std::string event = options.hook_events.substr(start, end - start);
      if (event == "pre-upload") {
        hook.pre_upload = true;
      } else if (event == "post-save") {
        hook.post_save = true;
      } else if (event == "post-refuse") {
        hook.post_refuse = true;
      } else if (event == "post") {
        hook.post_save = hook.post_refuse = true;
      } else if (!event.empty()) {
        throw std::invalid_argument("--hook-events takes pre-upload, post-save and post-refuse, not '" + event + "'");
      }
      start = end + 1;
    }
    if (options.hook_timeout == 0) throw std::invalid_argument("--hook-timeout is at least 1 second");
    hook.timeout = std::chrono::seconds(options.hook_timeout);
    // A zero is raised to 1 in both waits, so neither the first nor the longest wait can be zero.
    hook.first_retry = std::chrono::milliseconds(std::max(1u, options.hook_retry_first_ms));
    hook.longest_retry = std::chrono::seconds(std::max(1u, options.hook_retry_longest));
    // The default lies in the host folder behind drive C, which MakePlatform has set by now. A
    // folder given by the user is a host path and is not looked up through the mapped drives.
    hook.journal =
        options.hook_journal.empty() ? drive_c / ".hook-journal" : std::filesystem::path(options.hook_journal);
    // The journal is shared through limits, and the callback is how its messages reach standard
    // error, one line each.
    limits.hooks = std::make_shared<serve::HookJournal>(std::move(hook), [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
    // hook was moved from above and no longer holds the settings, so the question goes to the
    // journal's own copy.
    page.result_for_hook = limits.hooks->settings().PostEvents();
  }
}

// Tokens, CORS, the metrics listener, checksums, the files API, the virus
// scan, the content check and the object store.
void SetAccessAndServices(const ServeOptions& options, ServeConfig& config) {
  auto& page = config.page;
  auto& limits = config.limits;
  const auto& endpoint = config.endpoint;
  auto& metrics_endpoint = config.metrics_endpoint;
  // Access control: with no token file an upload needs nothing but a way
  // to the port, so only loopback is served unless --public says otherwise.
  if (!options.auth_token_file.empty()) {
    // Made only when a file is given: a null pointer means that no tokens are asked for, and the
    // check below relies on it.
    limits.tokens = std::make_shared<serve::TokenSet>();
    limits.tokens->Load(options.auth_token_file);
  }
  // A pre-upload hook counts as access control because it can refuse an upload. A hook with post
  // events alone hears of it afterwards, so it does not lift the loopback rule.
  const bool pre_hook = limits.hooks && limits.hooks->settings().pre_upload;
  if (!limits.tokens && !pre_hook && !endpoint.address().is_loopback() && !options.open_to_all)
    throw std::invalid_argument("--listen " + options.listen +
                                " is not a loopback address, and without --auth-token-file (or a pre-upload hook) "
                                "anyone who reaches it could upload: give --auth-token-file FILE, or --public to "
                                "serve it open");
  for (const std::string& origin : options.cors_origins) limits.cors.Add(origin);
  // The flag and the endpoint are set together, so the main listener gives up /metrics only when
  // another address has been parsed for it.
  if (!options.metrics_listen.empty()) {
    metrics_endpoint = ParseListen(options.metrics_listen);
    limits.metrics_elsewhere = true;
  }
  page.checksums = options.checksums;
  limits.files_api = options.files_api;
  if (!options.clamd.empty()) {
    serve::CheckClamdAddress(options.clamd);
    if (options.clamd_timeout == 0) throw std::invalid_argument("--clamd-timeout is at least 1 second");
    page.clamd =
        serve::ClamdSettings{options.clamd, std::chrono::seconds(options.clamd_timeout), options.clamd_optional};
  } else if (options.clamd_optional) {
    // Refused rather than ignored: without a scanner address no file is scanned, and the flag
    // alone could make a user believe otherwise.
    throw std::invalid_argument("--clamd-optional goes with --clamd");
  }
  page.check_content = options.check_content;
  // The object store of the form's files (--store), if any.
  page.store = store::MakeStore(options.store);
}

// The upload page's options: the listener, the data folder, the platform, the page's settings.
void AddPageOptions(CLI::App* serve, const std::shared_ptr<ServeOptions>& options) {
  // add_option keeps a reference to the field and writes to it during parsing, so the ServeOptions
  // object must live until then. capture_default_str copies the field's value now for the help
  // text; a default changed after this call would not show there.
  serve->add_option("--listen", options->listen, "Address and port to listen on, HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  serve
      ->add_option("--data", options->data,
                   "Data folder, created on start and mapped as drive C (unless --drive C=...)")
      ->capture_default_str();
  AddPlatformOptions(*serve, options->platform);
  // The pages follow each visitor unless --language is given.
  serve->get_option("--language")
      ->description(
          "Language of every page and message, zh or en (default: each visitor's Accept-Language, "
          "Chinese when it names neither); also the language of failure descriptions (zh unless given)")
      ->default_str("");
  serve->add_option("--allow-exts", options->allow_exts, "AllowExts of the upload page (empty allows every extension)")
      ->capture_default_str();
  // A callback is used because the text needs ParseSize; no field is bound, so CLI11 cannot read
  // the default from one. The default_str below only feeds the help and must be kept equal to the
  // starting value of max_size in ServeOptions.
  serve
      ->add_option_function<std::string>(
          "--max-size",
          [options](const std::string& text) {
            // The INT32_MAX limit given to ParseSize is what the narrowing cast depends on. 10M is
            // 10485760 and fits; 2G is 2147483648, one too many.
            options->max_size = static_cast<std::int32_t>(ParseSize("--max-size", text, INT32_MAX));
          },
          "MaxSize of the upload page: the largest file, in bytes or with K, M or G (1024-based: 512K, 10M); "
          "at most 2147483647")
      ->default_str("10M");
  serve->add_option("--temp-path", options->temp_path, "TempPath of the upload page (created on start)")
      ->capture_default_str();
  serve->add_option("--up-to", options->up_to, "UpTo of the upload page: where files are saved (created on start)")
      ->capture_default_str();
  serve
      ->add_option("--on-exists", options->on_exists,
                   "A file of that name is in the upload folder: refuse (that file gets the component's message "
                   "\"exists\" and is not saved, the other files of the request are), overwrite, or rename (saved "
                   "as \"name (2).ext\", ...). Whatever the mode, a file refused by its extension or size keeps "
                   "every file of the request from being saved")
      ->check(CLI::IsMember({"refuse", "overwrite", "rename"}))
      ->capture_default_str();
  // Kept in a field of its own instead of writing on_exists, so that SetPageAndLimits can still
  // see a contradiction between the two options, whatever their order on the command line.
  serve->add_flag("--overwrite", options->overwrite, "The same as --on-exists overwrite");
  serve->add_flag("--trust-proxy", options->trust_proxy,
                  "Behind a reverse proxy: take the client address it forwards (X-Real-IP, X-Forwarded-For) for "
                  "the log and for the per-client caps (connections excepted: those count the proxy's address), "
                  "and its X-Forwarded-Proto for the same-site check");
  // Works like --max-size: the help's 100M (104857600 bytes) is text only, and the value in force
  // without the option is the one max_request starts with.
  serve
      ->add_option_function<std::string>(
          "--max-request",
          [options](const std::string& text) {
            options->max_request = ParseSize("--max-request", text, static_cast<std::uint64_t>(INT32_MAX));
          },
          "Largest request body, in bytes or with K, M or G (1024-based: 100M, 1G); a larger declared one is "
          "refused with 413 before it is read, a larger chunked one as it arrives; at most 2147483647")
      ->default_str("100M");
  // Bound straight to a number, so it takes plain bytes; suffixes such as 10M work only for the
  // options that go through ParseSize.
  serve
      ->add_option("--max-field-size", options->max_field_size,
                   "Largest text field value in bytes; a larger one is refused with 413 while it arrives "
                   "(0: --max-request)")
      ->capture_default_str();
}

// The limits of requests, bodies, connections and clients.
void AddLimitOptions(CLI::App* serve, const std::shared_ptr<ServeOptions>& options) {
  // No range check is attached to this option or to the other limits that may not be zero.
  // SetPageAndLimits refuses those zeros, so a new limit of that kind needs its check there.
  serve
      ->add_option("--read-timeout", options->read_timeout,
                   "Seconds a request header may take, and a body or an answer may stall "
                   "(a slow body is judged by --min-body-rate)")
      ->capture_default_str();
  serve
      ->add_option("--drain-seconds", options->drain_seconds,
                   "After SIGTERM or SIGINT: seconds /healthz answers 503 \"stopping\" while requests are still "
                   "served, so a load balancer turns away first; then the listener closes and running requests "
                   "finish (0: close at once)")
      ->capture_default_str();
  serve
      ->add_option("--max-concurrent", options->max_concurrent,
                   "Upload pages working at once (a page waiting for body bytes, or an answer waiting for its "
                   "reader, does not count); an upload beyond it, or beyond four times it of requests under way, "
                   "is answered with 503")
      ->capture_default_str();
  serve
      ->add_option("--max-connections", options->limits.max_connections,
                   "Open connections at most; near the cap the longest idle ones are closed first")
      ->capture_default_str();
  // The per-client caps are fields of limits.clients, which SetPageAndLimits copies as a whole.
  // The limits outside it are copied one by one, and a new one has no effect until it is added
  // there.
  serve
      ->add_option("--max-connections-per-client", options->limits.clients.max_connections,
                   "Open connections per client address (0: no cap)")
      ->capture_default_str();
  serve
      ->add_option("--max-requests-per-client", options->limits.clients.max_requests,
                   "Requests read or served at once per client address; more are answered with 429 (0: no cap)")
      ->capture_default_str();
  serve
      ->add_option("--max-new-sessions", options->limits.clients.new_sessions_per_minute,
                   "Sessions per client address per minute that become lasting once their cookie comes back; "
                   "beyond it, and for clients that never send the cookie back, a session stays provisional "
                   "(served alike, but the first to go when the provisional ones reach their cap) (0: no cap)")
      ->capture_default_str();
  serve
      ->add_option("--min-body-rate", options->limits.min_body_rate,
                   "Bytes per second a body must keep up after --body-grace; slower ones get 408 (0: no minimum)")
      ->capture_default_str();
  serve->add_option("--body-grace", options->body_grace, "Seconds a body may take before --min-body-rate applies")
      ->capture_default_str();
  serve
      ->add_option("--max-parts", options->limits.max_parts,
                   "Parts a multipart body may have; more are refused with 413 while it arrives (0: no limit)")
      ->capture_default_str();
  serve->add_option("--allowed-hosts", options->allowed_hosts,
                    "Comma-separated host names, besides the listening address, that uploads may be sent to");
  // Any word is accepted at parsing; SetPageAndLimits refuses all but text and json.
  serve->add_option("--log-format", options->log_format, "Access log as text lines or JSON lines (text|json)")
      ->capture_default_str();
  // The resumable road (/tus/).
  serve
      ->add_option("--tus-max-size", options->limits.tus_max_size,
                   "Largest resumable upload in bytes, beyond 2 GiB if need be (0: the same as --max-size)")
      ->capture_default_str();
  serve
      ->add_option("--tus-expire", options->tus_expire,
                   "Seconds an unfinished resumable upload is kept without a request before it is removed")
      ->capture_default_str();
}

// The services: the resumable road, tokens, CORS, metrics, hooks, the scan, the object store.
void AddServiceOptions(CLI::App* serve, const std::shared_ptr<ServeOptions>& options) {
  // An option with a value, not a flag: turning it off takes the word false after it.
  serve
      ->add_option("--tus-fsync", options->limits.tus_fsync,
                   "Sync a resumable upload's data and state to the disk before its offset is acknowledged "
                   "(true|false; false: a kill loses nothing, a power cut may)")
      ->capture_default_str();
  // Parsing stores the path alone. The file is read when MakeServeConfig runs, so a problem with
  // its contents cannot show up before that.
  serve->add_option("--auth-token-file", options->auth_token_file,
                    "File of bearer tokens, one a line with an optional label after it; uploads must then carry "
                    "Authorization: Bearer TOKEN (else 401). Read again on SIGHUP");
  serve->add_flag("--public", options->open_to_all,
                  "Listen on an address other than loopback without --auth-token-file: anyone who reaches it "
                  "may upload");
  // The field is a list, so each use of the option adds to it, and SetAccessAndServices then hands
  // the origins over one at a time.
  serve->add_option("--cors-origin", options->cors_origins,
                    "An origin (scheme://host[:port]) whose pages may upload through CORS; repeatable");
  serve->add_option("--metrics-listen", options->metrics_listen,
                    "Serve /metrics on this HOST:PORT alone, not on --listen");
  // The exclamation mark makes --no-checksums store false in the same field, so a single bool
  // serves both spellings.
  serve->add_flag("--checksums,!--no-checksums", options->checksums,
                  "Hash each saved file with SHA-256 as it is written (in the answer and the log); on by default");
  serve->add_flag("--files-api", options->files_api,
                  "Serve GET /files (the upload folder, JSON), GET /files/NAME (a download) and DELETE /files/NAME, "
                  "behind the same checks as uploads");
  serve->add_option("--clamd", options->clamd,
                    "Scan each file with clamd (unix:PATH or tcp:HOST:PORT) as it is written; an infected file "
                    "refuses the upload (422 infected), an unreachable scanner too (503 scanner_unavailable)");
  serve->add_flag("--clamd-optional", options->clamd_optional,
                  "With --clamd: when the scanner is unreachable, save the files unscanned (the log says so)");
  serve
      ->add_option("--clamd-timeout", options->clamd_timeout,
                   "Seconds each exchange with clamd may take (connect, each chunk, the verdict)")
      ->capture_default_str();
  serve->add_option("--hook-url", options->hook_url,
                    "POST each upload's events as JSON to this http:// or https:// URL (pre-upload may refuse; "
                    "post-save and post-refuse go through a journal on disk and are sent again until taken)");
  serve->add_option("--hook-ca-file", options->hook_ca_file,
                    "For an https:// --hook-url: the PEM file of the CAs that sign the hook's certificate, trusted "
                    "instead of the system's store (the certificate is always verified)");
  serve->add_option("--hook-command", options->hook_command,
                    "Run this program (no shell; words split on spaces) for each event, the JSON on its standard "
                    "input; exit 0 approves");
  serve->add_option("--hook-events", options->hook_events, "The events the hook gets (comma-separated)")
      ->capture_default_str();
  serve->add_option("--hook-timeout", options->hook_timeout, "Seconds each hook call may take")->capture_default_str();
  // In milliseconds, while --hook-retry-longest is in seconds. SetHook gives each its own chrono
  // type, which keeps the units apart.
  serve
      ->add_option("--hook-retry-first", options->hook_retry_first_ms,
                   "Milliseconds before a post event the hook did not take is sent again (doubled each time)")
      ->capture_default_str();
  serve
      ->add_option("--hook-retry-longest", options->hook_retry_longest,
                   "The longest wait in seconds between two sends of a post event")
      ->capture_default_str();
  // No default is captured, because the field is empty and the real folder depends on drive C,
  // which is not known until MakePlatform has run.
  serve->add_option("--hook-journal", options->hook_journal,
                    "Folder of the post events not yet sent (default: .hook-journal in the data folder)");
  serve->add_flag("--check-content", options->check_content,
                  "Refuse (422 content_mismatch) a file whose leading bytes are not a type its extension accepts");
  // The object store (--store, --s3-*).
  store::AddStoreOptions(*serve, options->store);
}

}  // namespace

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives
// "[::1]" and "8080", and the brackets are then taken off. A text without a colon is refused, so a
// bare port number is not enough.
tcp::endpoint ParseListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--listen takes HOST:PORT, not '" + text + "'");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first character that is no digit, so the count of used characters must
    // equal the length: "80x" uses 2 of 3 and is refused. This throw is caught just below, so it
    // ends in the same message as a text stoul rejects itself.
    if (used != port_text.size() || port > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    throw std::invalid_argument("--listen: '" + port_text + "' is not a port number");
  }
  boost::system::error_code ec;
  // Parses numeric addresses and looks up no names; "localhost" works only because it was replaced
  // above.
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::invalid_argument("--listen: '" + host + "' is not an IP address (or localhost)");
  return {address, static_cast<unsigned short>(port)};
}

ServeConfig MakeServeConfig(const ServeOptions& options) {
  ServeConfig config;
  // If a step throws, the config is dropped, but folders already created on the disk stay.
  MakePlatform(options, config);
  SetPageAndLimits(options, config);
  SetHook(options, config);
  SetAccessAndServices(options, config);
  return config;
}

// The callbacks of --max-size and --max-request hold copies of the shared pointer, so the options
// live at least as long as the app keeps those callbacks, and with them the fields that the other
// options refer to.
void AddServeOptions(CLI::App* serve, const std::shared_ptr<ServeOptions>& options) {
  AddPageOptions(serve, options);
  AddLimitOptions(serve, options);
  AddServiceOptions(serve, options);
}

}  // namespace pallun::host
