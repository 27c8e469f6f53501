// The queues of a CUPS scheduler, asked over IPP (CUPS-Get-Printers).
#ifndef BRANTEL_PRINTER_CUPS_H_
#define BRANTEL_PRINTER_CUPS_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/spooler.h"

namespace brantel::printer {

// The names of the scheduler's printers, in the order it lists them. A
// scheduler that cannot be reached fails with the system's text.
Result<std::vector<std::string>> CupsPrinterNames(
    Context& ctx, const platform::SpoolerAddress& where);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_CUPS_H_
