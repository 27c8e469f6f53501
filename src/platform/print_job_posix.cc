// No native spooler: CUPS is reached over IPP.
#include "platform/print_job.h"

namespace brantel::platform {

// The arguments are ignored, so the answer is the same for any name, even an empty one.
Status CheckPrinter(const std::string&) {
  return Fail("no native print spooler");
}

Status SpoolRaw(const std::string&, const std::string&,
                std::span<const uint8_t>) {
  return Fail("no native print spooler");
}

// No PrintDocument is created, so there is nothing to end or abandon.
Result<std::unique_ptr<PrintDocument>> StartPrintDocument(const std::string&,
                                                          const std::string&) {
  return Fail("no native print spooler");
}

}  // namespace brantel::platform
