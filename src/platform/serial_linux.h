// For the Linux serial files of this folder and their tests only.
#ifndef BRANTEL_PLATFORM_SERIAL_LINUX_H_
#define BRANTEL_PLATFORM_SERIAL_LINUX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace brantel::platform {

// Sets input and output speed of the terminal `fd` to `baud` bits per
// second through the kernel's termios2 interface (BOTHER), keeping its
// other settings: the way to rates that have no Bnnn constant. It lives in
// a translation unit of its own because <asm/termbits.h> and <termios.h>
// define the same structures. Returns 0, or the errno value of the failing
// ioctl.
int SetArbitraryBaud(int fd, uint32_t baud);

// ListSerialPorts over another tree: the entries of `class_dir` (normally
// /sys/class/tty) that have a device behind them, as paths under `dev_dir`
// (normally /dev) that exist, sorted. On failure to read `class_dir`
// returns "Could not enumerate serial ports: <system text>".
Result<std::vector<std::string>> ListSerialPortsIn(const std::string& class_dir,
                                                   const std::string& dev_dir);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SERIAL_LINUX_H_
