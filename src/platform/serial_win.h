// For the Windows serial file of this folder and its tests only.
#ifndef BRANTEL_PLATFORM_SERIAL_WIN_H_
#define BRANTEL_PLATFORM_SERIAL_WIN_H_

#include <windows.h>

#include "base/error.h"
#include "platform/serial.h"

namespace brantel::platform {

// Sets `dcb`, as GetCommState filled it, to the line `settings`: speed,
// data bits, parity (checked when there is one) and stop bits, binary
// mode, no flow control of any kind, DTR and RTS raised, received null
// bytes kept, no abort on errors. Other fields (the XON/XOFF characters
// and limits) stay. A speed outside 1 to 4294967295 or data bits outside 5
// to 8 fail with "Invalid serial port: <text of ERROR_INVALID_PARAMETER>"
// and leave `dcb` as it was.
Status SetLine(DCB& dcb, const LineSettings& settings);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SERIAL_WIN_H_
