// A resumable upload meets the component's rules: its file name (from
// Upload-Metadata) goes through the same decoding, base-name, Windows-name
// and extension rules and --on-exists as a file posted in a form, because the
// component itself reads it, from a form of one file part of that name, one byte long.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/serve_page.h"

namespace pallun::host::tus {

struct NameRefusal {
  int status = 422;
  std::string code;     // as the form upload's answer names it: extension_refused, exists, ...
  std::string message;  // the component's message (UTF-8)
};

// Whether a file of this name (UTF-8) and type may be uploaded at all: the
// component's refusal, or nothing. Nothing is written to the upload folder.
std::optional<NameRefusal> CheckName(posix::PosixPlatform& platform, const serve::PageSettings& settings,
                                     const std::string& name, const std::string& type);

// The finished upload saved into the upload folder under the component's
// rules: the component saves a one-byte file of that name, which the data
// (`data`, `size` bytes) then replaces. The status and the JSON of the form
// upload's answer (one file, of its real size). With --store, `object` (when
// not empty) is the store's object that holds the data instead of `data`.
struct Saved {
  int status = 200;
  std::string json;
};
Saved SaveFinished(posix::PosixPlatform& platform, const serve::PageSettings& settings, const std::string& name,
                   const std::string& type, const std::filesystem::path& data, std::uint64_t size,
                   const std::string& object = {});

}  // namespace pallun::host::tus
