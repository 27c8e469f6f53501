// Multicast UDP on Windows: GetAdaptersAddresses for the interfaces,
// Winsock sockets with SO_REUSEADDR, receives timed with WSAPoll.
// Winsock before the IP helper, whose types need it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/multicast.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// Lists the adapters that can carry multicast and opens a UDP socket for one IP family, which then
// joins groups, sends through a chosen adapter and receives with a timeout. MulticastInterfaces
// fills the records that Join and Send take, so the address and index stored there decide which
// adapter the traffic uses. OpenMulticast starts Winsock, sets the options and binds, in that
// order, then hands the socket to WinMulticastSocket, which closes it when destroyed. Winsock
// errors are turned into text that names the failed step.
Error SocketError(std::string_view what, int err) {
  return Win32Error(what, static_cast<uint32_t>(err));
}

// Numeric form only, so no name lookup can delay a receive. The port is left out, and an address
// that cannot be formatted becomes "?" instead of failing the datagram it came with.
std::string AddressText(const sockaddr_storage& addr, int len) {
  wchar_t host[NI_MAXHOST] = L"";
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&addr), len, host,
                   NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return FromWide(host);
}

// Owns the socket: the destructor closes it, which also ends its group memberships. The family is
// fixed at construction and must match the one the socket was made with, since it selects the
// option level and address type used below.
class WinMulticastSocket : public MulticastSocket {
 public:
  WinMulticastSocket(SOCKET sock, IpFamily family)
      : sock_(sock), family_(family) {}
  ~WinMulticastSocket() override { closesocket(sock_); }

  Status Join(const std::string& group,
              const MulticastInterface& iface) override {
    // IPv4 membership names the adapter by one of its addresses, IPv6 membership by its index,
    // hence the different checks in the two branches.
    if (family_ == IpFamily::kV4) {
      if (!iface.ipv4) return Fail("join " + group + ": no IPv4 address");
      ip_mreq m{};
      if (inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) {
        return Fail("join " + group + ": bad group address");
      }
      // The four bytes were copied from a sin_addr and are already in network order, so they need
      // no swapping.
      std::memcpy(&m.imr_interface, iface.ipv4->data(), 4);
      if (setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                     reinterpret_cast<const char*>(&m), sizeof m) != 0) {
        return Fail(SocketError("join " + group, WSAGetLastError()));
      }
      return OkStatus();
    }
    if (!iface.has_ipv6) return Fail("join " + group + ": no IPv6 address");
    ipv6_mreq m{};
    if (inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr) != 1) {
      return Fail("join " + group + ": bad group address");
    }
    m.ipv6mr_interface = iface.index;
    if (setsockopt(sock_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&m), sizeof m) != 0) {
      return Fail(SocketError("join " + group, WSAGetLastError()));
    }
    return OkStatus();
  }

  Status Send(std::span<const uint8_t> data, const std::string& group,
              uint16_t port, const MulticastInterface& iface) override {
    sockaddr_storage to{};
    int to_len;
    if (family_ == IpFamily::kV4) {
      if (!iface.ipv4) return Fail("send: no IPv4 address");
      in_addr local;
      std::memcpy(&local, iface.ipv4->data(), 4);
      // The outgoing adapter is a setting of the socket, not of the datagram, so it is set again
      // before every send; the previous call may have chosen another one.
      if (setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF,
                     reinterpret_cast<const char*>(&local),
                     sizeof local) != 0) {
        return Fail(SocketError("send", WSAGetLastError()));
      }
      auto* sin = reinterpret_cast<sockaddr_in*>(&to);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, group.c_str(), &sin->sin_addr);
      to_len = sizeof *sin;
    } else {
      DWORD index = iface.index;
      if (setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF,
                     reinterpret_cast<const char*>(&index),
                     sizeof index) != 0) {
        return Fail(SocketError("send", WSAGetLastError()));
      }
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      // A link-local group such as ff02::1 exists on every link, so the address needs the
      // adapter's index to be unambiguous.
      sin6->sin6_scope_id = iface.index;
      inet_pton(AF_INET6, group.c_str(), &sin6->sin6_addr);
      to_len = sizeof *sin6;
    }
    int n = sendto(sock_, reinterpret_cast<const char*>(data.data()),
                   static_cast<int>(data.size()), 0,
                   reinterpret_cast<const sockaddr*>(&to), to_len);
    if (n == SOCKET_ERROR) return Fail(SocketError("send", WSAGetLastError()));
    return OkStatus();
  }

  Result<size_t> Receive(std::span<uint8_t> buf,
                         std::chrono::milliseconds timeout,
                         std::string* from) override {
    WSAPOLLFD p{};
    p.fd = sock_;
    p.events = POLLRDNORM;
    // WSAPoll takes an int and waits without end on a negative value. Clamping turns -5 ms into 0,
    // a check that returns at once, and 5000000000 ms into 2147483647.
    int wait =
        static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT32_MAX));
    int ready = WSAPoll(&p, 1, wait);
    if (ready == SOCKET_ERROR) {
      return Fail(SocketError("receive", WSAGetLastError()));
    }
    // Timeout: the result is 0 and *from is left alone. An empty datagram also gives 0, but sets
    // *from.
    if (ready == 0) return 0;
    sockaddr_storage addr{};
    int len = sizeof addr;
    int n = recvfrom(sock_, reinterpret_cast<char*>(buf.data()),
                     static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&addr), &len);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      // Winsock reports a datagram longer than the buffer as an error, though it has filled the
      // buffer: 1500 bytes read into 512 count as 512, and the rest is lost.
      if (err == WSAEMSGSIZE) {
        n = static_cast<int>(buf.size());  // cut to the buffer
      } else if (err == WSAECONNRESET || err == WSAEWOULDBLOCK) {
        // On a UDP socket a reset reports that an earlier send met a closed port, so it counts as
        // nothing received rather than as a failure.
        return 0;
      } else {
        return Fail(SocketError("receive", err));
      }
    }
    if (from != nullptr) *from = AddressText(addr, len);
    return static_cast<size_t>(n);
  }

 private:
  SOCKET sock_;
  IpFamily family_;
};

}  // namespace

Result<std::vector<MulticastInterface>> MulticastInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into `size`, and the next pass grows the buffer
  // to it. Adapters can appear between two calls, hence several tries; a fourth overflow is
  // returned as an error below.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
            GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<MulticastInterface>{};
  if (rc != NO_ERROR) return Fail(Win32Error("GetAdaptersAddresses", rc));
  std::vector<MulticastInterface> out;
  // The list's nodes and the addresses they point to lie inside buf, which must not be resized or
  // freed during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
       a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    if ((a->Flags & IP_ADAPTER_NO_MULTICAST) != 0) continue;
    MulticastInterface iface;
    iface.name = FromWide(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    // IfIndex is zero when the adapter has no IPv4 interface; the IPv6 index then takes its place.
    iface.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa != nullptr && sa->sa_family == AF_INET6) iface.has_ipv6 = true;
      if (sa != nullptr && sa->sa_family == AF_INET && !iface.ipv4) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<uint8_t, 4> v4;
        std::memcpy(v4.data(), &sin->sin_addr, 4);
        iface.ipv4 = v4;
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

Result<std::unique_ptr<MulticastSocket>> OpenMulticast(IpFamily family,
                                                       uint16_t port) {
  bool v4 = family == IpFamily::kV4;
  std::string what = v4 ? "listen udp4 0.0.0.0:" + std::to_string(port)
                        : "listen udp6 [::]:" + std::to_string(port);
  if (int err = StartWinsock(); err != 0) return Fail(SocketError(what, err));
  SOCKET sock = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET) {
    return Fail(SocketError(what, WSAGetLastError()));
  }
  // For failures once the socket exists. The caller reads the error code before the call, so
  // closesocket cannot overwrite it.
  auto fail = [sock, &what](int err) {
    closesocket(sock);
    return Fail(SocketError(what, err));
  };
  BOOL one = TRUE;
  DWORD ttl = 255;
  // Must come before bind to have an effect; it lets several sockets share the port.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR,
                 reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return fail(WSAGetLastError());
  }
  if (v4) {
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL,
                   reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0) {
      return fail(WSAGetLastError());
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail(WSAGetLastError());
    }
  } else {
    DWORD v6only = 1;
    // Keeps IPv4 traffic off this socket, so an IPv4 socket can be bound to the same port beside
    // it. This too must be set before bind.
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&v6only),
                   sizeof v6only) != 0 ||
        setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS,
                   reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0) {
      return fail(WSAGetLastError());
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail(WSAGetLastError());
    }
  }
  return std::unique_ptr<MulticastSocket>(
      std::make_unique<WinMulticastSocket>(sock, family));
}

}  // namespace brantel::platform
