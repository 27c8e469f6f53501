#include "printer/cups.h"

namespace brantel::printer {

Result<std::vector<std::string>> CupsPrinterNames(
    Context&, const platform::SpoolerAddress&) {
  return Fail("CUPS listing not available");
}

}  // namespace brantel::printer
