// The two printer listings that the router picks between by type.
#ifndef BRANTEL_PRINTER_LISTING_H_
#define BRANTEL_PRINTER_LISTING_H_

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "printer/browse.h"
#include "printer/printer.h"

namespace brantel::printer {

// The printers of the local spooler, in its order, each handed to
// `on_printer` on the calling thread: the Windows spooler's local printers
// and printer connections, or the queues of the local CUPS scheduler. The
// request's fields are not read. On failure returns the spooler's error
// unchanged and reports no printer.
Status GetPrintersDirect(Context& ctx, const ListRequest& request,
                         const AsyncInfo& on_printer);

// Browses the local network for "_ipp._tcp" services during the request's
// timeout (60 seconds when absent; 0 or less: no browse at all), or until
// `ctx` ends, and hands each found printer to `on_printer` as soon as it
// is found. The callback runs on a forwarding thread, one call at a time;
// the browse waits while it runs, and it is never called after this
// returns. Returns the browser's error when the browse cannot start, else
// success.
Status GetPrintersIpp(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer);

// GetPrintersIpp with the browse replaced, for tests.
using BrowseFn = std::function<Status(Context&, const FoundService&)>;
Status GetPrintersIppWith(Context& ctx, const ListRequest& request,
                          const AsyncInfo& on_printer, const BrowseFn& browse);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_LISTING_H_
