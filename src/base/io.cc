#include "base/io.h"

#include <algorithm>

namespace brantel {

Status WriteAll(ByteWriter& out, std::string_view text) {
  std::span<const uint8_t> rest = AsBytes(text);
  while (!rest.empty()) {
    Result<size_t> n = out.Write(rest);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("short write");
    rest = rest.subspan(std::min(*n, rest.size()));
  }
  return OkStatus();
}

}  // namespace brantel
