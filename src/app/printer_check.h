// The printer checks of the command line: list the printers of one
// connection type, or print the built-in test document on one printer,
// through the same routers as the browser commands.
//
// Each check runs its work with cmd::RunInterruptible: as a background
// task under a context of its own, cancelled when the task ends or, with
// the cause "cancelled by user interrupt", when the user interrupts; the
// check returns as soon as the context ends, even while the task still
// works.
#ifndef BRANTEL_APP_PRINTER_CHECK_H_
#define BRANTEL_APP_PRINTER_CHECK_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "cmd/native_command.h"
#include "host/channel.h"
#include "printer/links.h"

namespace brantel::app {

// What a check reaches outside itself.
// Everything must outlive the work task.
struct CheckIo {
  // Standard output: hints and failures.
  ByteWriter* out = nullptr;
  // The printer frames, on the same output.
  host::Channel* channel = nullptr;
  // Arranges for the callback to run on a user interrupt.
  cmd::InterruptWatch watch_interrupt;
  // How the printers are reached.
  const printer::Links* printers = nullptr;
};

// Lists the printers of the connection type `sub_cmd` (any case), writing
// each as one frame {"command":"","responseData":{...}} on the channel. A
// listing failure is printed as "Unable to get printers.
// Error: <failure>" without a line feed. Returns the help sentinel after
// printing a hint when `sub_cmd` is empty; else success, once the context
// has ended.
Status TestListPrinters(std::string_view sub_cmd, const CheckIo& io);

// Prints the test document on the printer `rest[0]` (an IPP address or a
// Windows printer name) of the connection type `sub_cmd` (any case). A
// failure is printed as "Print Document error: <failure>" without a line
// feed. Returns the help sentinel after printing a hint when `sub_cmd` or
// the printer is missing or empty; else success, once the context has
// ended.
Status TestPrinter(std::span<const std::string> rest, std::string_view sub_cmd,
                   const CheckIo& io);

}  // namespace brantel::app

#endif  // BRANTEL_APP_PRINTER_CHECK_H_
