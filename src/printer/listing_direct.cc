#include <string>
#include <vector>

#include "platform/spooler.h"
#include "printer/cups.h"
#include "printer/listing.h"

namespace brantel::printer {

Status GetPrintersDirect(Context& ctx, const ListRequest&,
                         const AsyncInfo& on_printer) {
  platform::SpoolerAddress where = platform::LocalSpooler();
  auto names = where.native ? platform::ListSpoolerPrinters()
                            : CupsPrinterNames(ctx, where);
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
