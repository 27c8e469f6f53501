// Fuzzes the IPP message decoder with arbitrary printer responses: it must
// never read outside the data, and what it accepts must encode back to the
// bytes it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printer/ipp.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto message = brantel::ipp::Decode(bytes, &used);
  if (!message) {
    Check(message.error().message().rfind("ipp: ", 0) == 0);
    Check(used == 0);
    return 0;
  }
  Check(used >= 9 && used <= size);
  Check(data[used - 1] == brantel::ipp::kEndOfAttributes);
  brantel::ipp::StatusText(message->code);
  // Additional values come back as such, so the encoding is the same bytes.
  auto again = brantel::ipp::Encode(*message);
  Check(again.has_value());
  Check(*again == bytes.substr(0, used));
  return 0;
}
