#include <string>
#include <vector>

#include "platform/spooler.h"
#include "printer/cups.h"
#include "printer/listing.h"

namespace brantel::printer {

Result<std::vector<std::string>> LocalSpoolerPrinters(Context& ctx) {
  platform::SpoolerAddress where = platform::LocalSpooler();
  return where.native ? platform::ListSpoolerPrinters()
                      : CupsPrinterNames(ctx, where);
}

Status GetPrintersDirect(Context& ctx, const ListRequest&,
                         const AsyncInfo& on_printer,
                         const SpoolerLister& list) {
  auto names = list(ctx);
  if (!names) return Fail(names.error());
  for (std::string& name : *names) {
    Info info;
    info.printer_type = "DIRECT";
    info.printer_uri = name;
    info.printer_name = std::move(name);
    on_printer(std::move(info));
  }
  return OkStatus();
}

}  // namespace brantel::printer
