// The start-up sweep of `pallun serve`: the partial files a run that ended
// without its clean-up (kill -9, a crash, a power cut) left in its folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pallun::host::serve {

// Removes from `temp_folder` the temporary files of the upload page (named
// field name + a server-issued session identifier of nine digits, "_N" after
// it for a later part of one name) and the names of the platform's
// unfinished spools and copies, and from `upload_folder` the platform's
// unfinished copies (".pallun-" 16 hex digits ".tmp", which a copy creates
// with no permission bits and gives its mode only once it is complete). Only
// regular files of this user with one name are removed, never through a
// symbolic link; the temporary files' pattern is not applied where the two
// folders are one. Meant for the start, before any page runs, when no page
// holds any of them. Returns the log lines: what was removed, what could not be.
std::vector<std::string> SweepLeftovers(const std::filesystem::path& temp_folder,
                                        const std::filesystem::path& upload_folder);

// Whether `name` is one of those names: a temporary file of the upload page
// (`page_names`), or an unfinished copy or spool of the platform.
bool IsPageTempName(const std::string& name);
bool IsUnfinishedCopyName(const std::string& name);
bool IsSpoolName(const std::string& name);

}  // namespace pallun::host::serve
