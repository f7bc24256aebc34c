// The files of host/assets (the upload page's HTML templates, style sheet,
// script, texts and the JSON Schema of the upload result), compiled into the
// program by a build step (cmake/embed_assets.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace pallun::host::assets {

// The bytes of an asset by its file name ("upload.js"), or nothing.
std::optional<std::string_view> Find(std::string_view name);

}  // namespace pallun::host::assets
