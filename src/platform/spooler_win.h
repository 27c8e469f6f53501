// For the Windows spooler file of this folder and its tests only.
#ifndef BRANTEL_PLATFORM_SPOOLER_WIN_H_
#define BRANTEL_PLATFORM_SPOOLER_WIN_H_

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brantel::platform {

// EnumPrintersW at level 5 with the flags ListSpoolerPrinters uses, given
// the buffer and its size: (buffer, size, needed, returned).
using EnumPrinters5 = std::function<BOOL(BYTE*, DWORD, DWORD*, DWORD*)>;

// ListSpoolerPrinters over `enum_printers`: asks for the size, then for
// the list, again with the larger size when printers were added in
// between.
Result<std::vector<std::string>> ListSpoolerPrintersWith(
    const EnumPrinters5& enum_printers);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SPOOLER_WIN_H_
