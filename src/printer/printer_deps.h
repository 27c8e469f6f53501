// How the printer operations reach the spooler, the network and the
// sibling printing program.
//
// The routers of printer.h take PrinterDeps, so tests hand them a fake spooler
// listing, a scripted browse, a fake child process and a fake IPP poster;
// the program builds the real ones in app/main.cc.
#ifndef BRANTEL_PRINTER_PRINTER_DEPS_H_
#define BRANTEL_PRINTER_PRINTER_DEPS_H_

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "printer/browse.h"
#include "printer/print_direct.h"
#include "printer/print_ipp.h"
#include "printer/print_raw.h"
#include "printer/status.h"

namespace brantel::printer {

// The names of the local spooler's printers, in its order.
using SpoolerLister =
    std::function<Result<std::vector<std::string>>(Context& ctx)>;

// Browses the local network for printers of one service type ("_ipp._tcp",
// "_pdl-datastream._tcp") until `ctx` ends, as Browse does.
using IppBrowser = std::function<Status(Context&, const FoundService&)>;

// The local spooler's status of the printer called `name`.
using SpoolerStatus =
    std::function<Result<PrinterStatus>(Context& ctx, const std::string& name)>;

struct PrinterDeps {
  SpoolerLister list_spooler;    // "DIRECT" listing
  IppBrowser browse_ipp;         // "IPP" listing
  ChildFactory new_child;        // "DIRECT" printing
  HttpPoster post_ipp;           // "IPP" printing and status
  SpoolerStatus spooler_status;  // "DIRECT" status
  IppBrowser browse_raw;         // "RAW" listing
  RawDialer dial_raw;            // "RAW" printing and status
};

// The local spooler's printers: the Windows spooler's local printers and
// printer connections, or the queues of the local CUPS scheduler.
Result<std::vector<std::string>> LocalSpoolerPrinters(Context& ctx);

// The status of the local spooler's printer `name`: the Windows spooler's
// (platform::SpoolerPrinterState, mapped by StatusFromSpooler), or the
// local CUPS scheduler's for that queue (CupsPrinterStatus).
Result<PrinterStatus> LocalSpoolerStatus(Context& ctx, const std::string& name);

// Browse (browse.h) for "_ipp._tcp" services.
Status BrowseIpp(Context& ctx, const FoundService& found);

// Browse (browse.h) for "_pdl-datastream._tcp" services: printers that take
// a document on a raw TCP port.
Status BrowseRaw(Context& ctx, const FoundService& found);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINTER_DEPS_H_
