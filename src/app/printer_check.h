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
#include "printer/printer_deps.h"

namespace brantel::app {

// What a check reaches outside itself.
// Everything must outlive the work task.
struct CheckDeps {
  // Standard output: hints.
  ByteWriter* out = nullptr;
  // Standard error: a printer frame that could not be written.
  ByteWriter* err = nullptr;
  // The printer frames, on the same output.
  host::Channel* channel = nullptr;
  // Arranges for the callback to run on a user interrupt.
  cmd::InterruptWatch watch_interrupt;
  // How the printers are reached.
  const printer::PrinterDeps* printers = nullptr;
};

// Lists the printers of the connection type `sub_cmd` (any case), writing
// each as one frame {"command":"","responseData":{...}} on the channel; a
// frame that cannot be written is logged at ERROR and printed on `deps.err`
// as "Messaging.PostMessage error: <failure>", and the listing goes on.
// Returns, once the context has ended: the help sentinel after printing a
// hint when `sub_cmd` is empty, or when a frame could not be written;
// the failure "Unable to get printers. Error: <failure>" when the listing
// fails; else, and after a user interrupt, success.
Status TestListPrinters(std::string_view sub_cmd, const CheckDeps& deps);

// Prints the test document on the printer `rest[0]` (an IPP address, a
// Windows printer name, or a raw printer's "HOST[:PORT]") of the connection
// type `sub_cmd` (any case); a raw printer gets the ZPL test label.
// Returns the help sentinel after printing a hint when `sub_cmd` or the
// printer is missing or empty; else, once the context has ended, the
// failure "Print Document error: <failure>" when printing fails, or
// success (also after a user interrupt).
Status TestPrinter(std::span<const std::string> rest, std::string_view sub_cmd,
                   const CheckDeps& deps);

}  // namespace brantel::app

#endif  // BRANTEL_APP_PRINTER_CHECK_H_
