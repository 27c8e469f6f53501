// The printer listings that the router picks between by type.
#ifndef BRANTEL_PRINTER_LISTING_H_
#define BRANTEL_PRINTER_LISTING_H_

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "printer/printer.h"
#include "printer/printer_deps.h"

namespace brantel::printer {

// The printers that `list` names (the local spooler's, in its order), each
// handed to `on_printer` on the calling thread. The request's fields are
// not read. On failure returns the spooler's error unchanged and reports
// no printer.
Status GetPrintersDirect(Context& ctx, const ListRequest& request,
                         const AsyncInfo& on_printer,
                         const SpoolerLister& list);

// Browses the local network for IPP printers with `browse` during the
// request's timeout (60 seconds when absent; 0 or less: no browse at all),
// or until `ctx` ends, and hands each found printer to `on_printer` as soon as
// it is found. The callback runs on a forwarding thread, one call at a time;
// the browse waits while it runs, and it is never called after this
// returns. Returns the browser's error when the browse cannot start, else
// success.
Status GetPrintersIpp(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer, const IppBrowser& browse);

// As GetPrintersIpp, for raw socket printers ("_pdl-datastream._tcp"
// through `browse`): each with the type "RAW" and the "uri" "HOST:PORT",
// the target host and the port of its service, which PrintDocument takes
// as it is.
Status GetPrintersRaw(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer, const IppBrowser& browse);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_LISTING_H_
