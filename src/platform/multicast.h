// Multicast UDP for the multicast DNS browse: the network interfaces that
// can carry multicast, and a socket per IP family bound to a shared port
// and joined to a group on chosen interfaces.
#ifndef BRANTEL_PLATFORM_MULTICAST_H_
#define BRANTEL_PLATFORM_MULTICAST_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace brantel::platform {

// A network interface that is up and supports multicast.
struct MulticastInterface {
  std::string name;
  uint32_t index = 0;  // the system's interface index
  // One IPv4 address of the interface; IPv4 multicast needs one.
  std::optional<std::array<uint8_t, 4>> ipv4;
  // Whether the interface has an IPv6 address (a link-local one at least);
  // without one, IPv6 is switched off on it.
  bool has_ipv6 = false;
};

// The interfaces that are up and support multicast, in the system's order
// (getifaddrs / GetAdaptersAddresses). On failure returns the system's
// error.
Result<std::vector<MulticastInterface>> MulticastInterfaces();

enum class IpFamily { kV4, kV6 };

// A UDP socket of one family bound to the wildcard address and a port that
// other programs may bind too (address reuse), sending with a multicast
// TTL or hop limit of 255 and receiving its own sends. Send and Receive
// may be called from different threads.
class MulticastSocket {
 public:
  virtual ~MulticastSocket() = default;

  // Joins `group` (an address of the socket's family, "224.0.0.251") on
  // the interface. Fails with "join <group>: no IPv4 address" (or IPv6)
  // when the interface has no address of the family, else with the
  // system's error.
  virtual Status Join(const std::string& group,
                      const MulticastInterface& iface) = 0;

  // Sends one datagram to group:port out of the interface.
  virtual Status Send(std::span<const uint8_t> data, const std::string& group,
                      uint16_t port, const MulticastInterface& iface) = 0;

  // Waits up to `timeout` for one datagram and copies it into `buf`
  // (cutting what does not fit). Returns its size, or 0 when none came in
  // time; `from` (when given) receives the sender's address as text.
  virtual Result<size_t> Receive(std::span<uint8_t> buf,
                                 std::chrono::milliseconds timeout,
                                 std::string* from) = 0;
};

// Opens a socket of `family` bound to `port` on every address. On failure
// returns the system's error ("listen udp6 [::]:5353: ...").
Result<std::unique_ptr<MulticastSocket>> OpenMulticast(IpFamily family,
                                                       uint16_t port);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_MULTICAST_H_
