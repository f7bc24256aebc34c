// Module-wide state of PallunUP.dll: its handle, the count of live objects
// and class-object locks, the platform layer and the type information.
#pragma once

#include <windows.h>

#include "pallun.h"
#include "platform/win32/win32_platform.h"

namespace pallun::com {

HMODULE Module();
// Live `upload` and `progress` objects plus locks on the class object; DllCanUnloadNow reads it.
void AddModuleReference();
void ReleaseModuleReference();

win32::Win32Platform& ThePlatform();

// The type information of _upload from the DLL's own TYPELIB resource
// (loaded once); null when it cannot be loaded.
ITypeInfo* UploadTypeInfo() noexcept;
// The same for _progress.
ITypeInfo* ProgressTypeInfo() noexcept;

}  // namespace pallun::com
