// The component's rules for names, as the host needs them to tell where a
// file went (page_component.cpp): the upload folder as the prefix of the
// names saved into it, a file name's last part (what a client's path is cut
// to before saving), and whether a name can be saved at all.
#pragma once

#include "platform/types.h"

namespace pallun::host::serve {

Text FolderPrefix(const Text& folder);
Text LastPart(const Text& path);
bool UsableName(TextView name);

}  // namespace pallun::host::serve
