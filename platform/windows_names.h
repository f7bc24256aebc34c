// Rules every platform layer applies to Windows file names, so that a name the
// Windows file system would refuse or treat as a device is refused the same
// way on every shell before any file operation is tried.
#pragma once

#include <vector>

#include "platform/types.h"

namespace pallun {

// A reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, and COM or LPT
// with a superscript 1, 2 or 3), with or without an extension ("nul.txt"), in
// any letter case, trailing spaces ignored.
bool IsReservedDeviceName(TextView name);

// A path component Windows refuses: control characters, < > : " | ? *, or a
// reserved device name.
bool IsRefusedName(TextView name);

// The components of a Windows path (without its drive prefix) as Windows
// resolves them before it looks at the names: split at \ and /, "." and
// empty components skipped, ".." dropping the last kept component but never
// climbing above the root. The last component, when the path does not end in
// a separator, loses all its trailing dots and spaces (one of only those is
// then empty and skipped); an earlier one loses a single trailing dot unless
// it is made of dots only. The views point into `path`.
std::vector<TextView> ResolveComponents(TextView path);

// True when any component of a Windows path, taken as Windows takes it, is a
// name Windows refuses: the path is split at \ and /, "." and ".." are
// resolved, components are trimmed as ResolveComponents trims them, and the
// drive prefix ("C:") is not a component. So "C:\up\nul\." and "C:\con\x"
// are refused as "C:\up\nul" and "C:\con" would be; a NUL anywhere, which
// would cut the path short, is refused too.
bool HasRefusedComponent(TextView path);

}  // namespace pallun
