// The Windows spooler's printer state in the words of IPP: its Status
// bits and its work-offline attribute mapped onto printer-state-reasons
// keywords and a state.
#ifndef BRANTEL_PRINTER_SPOOLER_STATUS_H_
#define BRANTEL_PRINTER_SPOOLER_STATUS_H_

#include "platform/spooler.h"
#include "printer/status.h"

namespace brantel::printer {

// The status of a printer whose spooler state is `bits`. Reasons, in this
// order and each with the severity shown: paused ("paused", report), door
// open ("door-open", error), paper jam ("media-jam", error), paper out
// ("media-empty", error), manual feed ("media-needed", report), paper
// problem ("other", error), no toner ("toner-empty", error), toner low
// ("toner-low", warning), output bin full ("output-area-full", error), out
// of memory ("interpreter-resource-unavailable", error), user intervention
// and error ("other", error), offline, not available, and the work-offline
// attribute ("offline", report). The state is "offline" with the reason
// "offline", else "stopped" when paused or with a reason of severity
// error, else "printing" when printing, processing, busy or in I/O, else
// "idle". The spooler has no message: it is empty.
PrinterStatus StatusFromSpooler(const platform::SpoolerPrinterBits& bits);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_SPOOLER_STATUS_H_
