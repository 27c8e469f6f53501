// A DNS-SD browse over multicast DNS (RFC 6762, RFC 6763) in the domain
// "local": queries for the PTR records of one service type, and the
// instances that the answers complete, handed over as they are found.
#ifndef BRANTEL_PRINTER_BROWSE_H_
#define BRANTEL_PRINTER_BROWSE_H_

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "printer/mdns.h"

namespace brantel::printer {

// Receives one found instance; may block, and the browse waits meanwhile.
// Returns false when the browse is to stop.
using FoundService = std::function<bool(mdns::Service)>;

// Browses for `service_type` ("_ipp._tcp") until `ctx` ends.
//
// One IPv4 and one IPv6 socket on port 5353, shared with other programs,
// joined to 224.0.0.251 and ff02::fb on every interface that is up and
// supports multicast. The query (class IN, RD clear) goes out on each of
// those interfaces to both groups at once, 4 seconds later, and then after
// gaps growing by 1.5 to 2.5 times up to 60 seconds. One receiver thread
// per family hands the datagrams to the loop that reads them; a malformed
// packet is dropped whole with a warning through the plain line logger (at
// most one line every 10 seconds).
//
// Fails at once, without querying, when reception cannot be set up for
// IPv4 or for IPv6 on at least one interface. Otherwise returns success
// when `ctx` has ended or `found` asked to stop, after its threads have
// ended and its sockets are closed.
Status Browse(Context& ctx, std::string_view service_type,
              const FoundService& found);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_BROWSE_H_
