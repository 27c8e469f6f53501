/*
 * Lists the local spooler's printers and reads the state of one of them. Both lookups ask
 * LocalSpooler each time whether the spooler is native, and go to the platform's own calls if so,
 * else to CUPS at the returned address. GetPrintersDirect uses neither itself: its names come from
 * the lister passed in.
 */
#include <string>
#include <vector>

#include "platform/spooler.h"
#include "printer/cups.h"
#include "printer/listing.h"
#include "printer/printer_deps.h"
#include "printer/spooler_status.h"

namespace brantel::printer {

Result<std::vector<std::string>> LocalSpoolerPrinters(Context& ctx) {
  platform::SpoolerAddress where = platform::LocalSpooler();
  return where.native ? platform::ListSpoolerPrinters()
                      : CupsPrinterNames(ctx, where);
}

Result<PrinterStatus> LocalSpoolerStatus(Context& ctx,
                                         const std::string& name) {
  platform::SpoolerAddress where = platform::LocalSpooler();
  if (!where.native) {
    return CupsPrinterStatus(http::DefaultClient(), ctx, where, name);
  }
  auto bits = platform::SpoolerPrinterState(name);
  if (!bits) return Fail(bits.error());
  return StatusFromSpooler(*bits);
}

Status GetPrintersDirect(Context& ctx, const ListRequest&,
                         const AsyncInfo& on_printer,
                         const SpoolerLister& list) {
  auto names = list(ctx);
  if (!names) return Fail(names.error());
  for (std::string& name : *names) {
    Info info;
    info.printer_type = "DIRECT";
    // The URI has to be copied before the next line moves the name away.
    info.printer_uri = name;
    info.printer_name = std::move(name);
    on_printer(std::move(info));
  }
  return OkStatus();
}

}  // namespace brantel::printer
