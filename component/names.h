// The component's rules for names and its fixed texts, for a host: what a
// host needs to tell where the component put a file and to say what it
// meant, without reading the core's storage/ or results/ headers.
#pragma once

#include <string_view>

#include "platform/types.h"
#include "results/errorlog.h"

namespace pallun::names {

// A folder setting (UpTo, TempPath) as the prefix of the paths below it:
// followed by "\" unless it already ends in one ("\" alone for empty text).
Text FolderPrefix(const Text& folder);
// A client's file name as saving uses it: what follows its last "/".
Text LastPart(const Text& path);
// Whether a name can be saved as a file: not empty, nor dots and spaces only.
bool UsableName(TextView name);

// The fixed text of the message with the error log's code `code` (one of
// error_code), exactly as Errors lists it; empty for
// a code whose message is not fixed (a refused extension, a file too large,
// a caught failure, out of memory) or that names no message.
Text MessageText(std::string_view code);

}  // namespace pallun::names
