// The local print spooler.
//
// Windows has a spooler of its own, which ListSpoolerPrinters asks. On
// other systems the spooler is a CUPS scheduler, which speaks IPP: the
// printer subsystem asks it at the address that LocalSpooler names, the
// one CUPS clients use.
#ifndef BRANTEL_PLATFORM_SPOOLER_H_
#define BRANTEL_PLATFORM_SPOOLER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brantel::platform {

struct SpoolerAddress {
  bool native = false;      // the system's own spooler: ListSpoolerPrinters
  std::string socket_path;  // a CUPS scheduler on a local domain socket, or
  std::string host;         // on host:port
  uint16_t port = 0;
};

// Windows: the native spooler. Elsewhere: the CUPS_SERVER setting when
// set (a socket path starting with "/", or host[:port], port 631 by
// default), else the domain socket /run/cups/cups.sock when it exists,
// else localhost:631.
SpoolerAddress LocalSpooler();

// Windows: the names of the local printers and printer connections
// (EnumPrintersW, flags PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS,
// level 5), in the spooler's order, as UTF-8. On failure returns the
// system's message for the error code, unchanged. Elsewhere there is no
// native spooler: fails with "no native print spooler".
Result<std::vector<std::string>> ListSpoolerPrinters();

// A printer's state as the Windows spooler keeps it: the Status bits
// (PRINTER_STATUS_*) and Attributes bits (PRINTER_ATTRIBUTE_*) of its
// PRINTER_INFO_2.
struct SpoolerPrinterBits {
  uint32_t status = 0;
  uint32_t attributes = 0;
};

// Windows: the state of the printer `name` (OpenPrinterW, GetPrinterW at
// level 2). On failure returns the system's message for the error code,
// with the step: "open printer: The printer name is invalid.". Elsewhere
// fails with "no native print spooler".
Result<SpoolerPrinterBits> SpoolerPrinterState(std::string_view name);

// The parsing of LocalSpooler's CUPS_SERVER value and the socket check,
// apart so that tests can give them.
SpoolerAddress CupsServerAddress(const char* cups_server, bool socket_exists);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SPOOLER_H_
