// Fuzzes the multicast DNS message parser with arbitrary packets, as
// anyone on the local network may send them, checking that it never reads
// outside the packet, never loops, and hands back only records within the
// limits it promises.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "printer/dns.h"

namespace {

namespace dns = brantel::printer::dns;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckName(const dns::Name& name) {
  size_t wire = 1;
  for (const std::string& label : name) {
    Check(!label.empty() && label.size() <= 63);
    wire += 1 + label.size();
  }
  Check(wire <= dns::kMaxNameLength);
  // Presentation form: every byte either itself or escaped.
  Check(dns::PresentName(name).size() >= wire - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dns::Parse(std::span<const uint8_t>(data, size));
  if (!msg) {
    Check(!msg.error().message().empty());
    return 0;
  }
  // Every record takes at least 11 bytes of the packet.
  Check(msg->records.size() <= size / 11);
  for (const dns::Record& r : msg->records) {
    CheckName(r.owner);
    CheckName(r.target);
    Check(r.rclass <= 0x7fff);
    if (r.type == dns::kTypeA) Check(r.address.size() == 4);
    if (r.type == dns::kTypeAaaa) Check(r.address.size() == 16);
    for (const std::string& t : r.texts) {
      Check(t.size() <= 255);
      (void)dns::PresentText(t);
    }
  }
  return 0;
}
