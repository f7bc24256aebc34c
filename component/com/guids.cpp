// Defines the interface, class and library identifiers declared by the
// generated headers, once for the whole DLL.
#include <initguid.h>

#include "asp.h"
#include "pallun.h"
