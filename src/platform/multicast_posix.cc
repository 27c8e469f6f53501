// Multicast UDP on Linux: getifaddrs for the interfaces, BSD sockets with
// SO_REUSEADDR and SO_REUSEPORT, receives timed with poll().
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/multicast.h"
#include "platform/os_error.h"

namespace brantel::platform {
namespace {

// Gives the numeric form, which needs no name lookup, or "?" when the address cannot be converted.
std::string AddressText(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

// Owns the descriptor and closes it on destruction. The family must be the one the descriptor was
// opened with, since it decides which options and address structure Join and Send use.
class PosixMulticastSocket : public MulticastSocket {
 public:
  PosixMulticastSocket(int fd, IpFamily family) : fd_(fd), family_(family) {}
  ~PosixMulticastSocket() override { ::close(fd_); }

  Status Join(const std::string& group,
              const MulticastInterface& iface) override {
    if (family_ == IpFamily::kV4) {
      if (!iface.ipv4) return Fail("join " + group + ": no IPv4 address");
      ip_mreq m{};
      // inet_pton returns 1 only for a valid address of the given family, so an IPv6 group on an
      // IPv4 socket is refused here.
      if (::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) {
        return Fail("join " + group + ": bad group address");
      }
      // IPv4 names the interface by one of its addresses, IPv6 further down by its index. The
      // bytes are in network order on both sides and are copied unchanged.
      std::memcpy(&m.imr_interface, iface.ipv4->data(), 4);
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        return Fail(ErrnoError("join " + group, errno));
      }
      return OkStatus();
    }
    if (!iface.has_ipv6) return Fail("join " + group + ": no IPv6 address");
    ipv6_mreq m{};
    if (::inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr) != 1) {
      return Fail("join " + group + ": bad group address");
    }
    m.ipv6mr_interface = iface.index;
    if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) {
      return Fail(ErrnoError("join " + group, errno));
    }
    return OkStatus();
  }

  Status Send(std::span<const uint8_t> data, const std::string& group,
              uint16_t port, const MulticastInterface& iface) override {
    sockaddr_storage to{};
    socklen_t to_len;
    if (family_ == IpFamily::kV4) {
      if (!iface.ipv4) return Fail("send: no IPv4 address");
      in_addr local;
      std::memcpy(&local, iface.ipv4->data(), 4);
      // The outgoing interface is a setting of the socket, not of the datagram, so it is set anew
      // for each send. Two sends on one socket must therefore not overlap, or one could leave
      // through the other's interface.
      if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local,
                       sizeof local) != 0) {
        return Fail(ErrnoError("send", errno));
      }
      auto* sin = reinterpret_cast<sockaddr_in*>(&to);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      ::inet_pton(AF_INET, group.c_str(), &sin->sin_addr);
      to_len = sizeof *sin;
    } else {
      unsigned index = iface.index;
      if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index,
                       sizeof index) != 0) {
        return Fail(ErrnoError("send", errno));
      }
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      // A link-local group such as ff02::fb exists on every link, and the scope says which one is
      // meant.
      sin6->sin6_scope_id = iface.index;
      ::inet_pton(AF_INET6, group.c_str(), &sin6->sin6_addr);
      to_len = sizeof *sin6;
    }
    ssize_t n;
    // A signal that interrupts the call before anything is sent only causes another try.
    do {
      n = ::sendto(fd_, data.data(), data.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), to_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoError("send", errno));
    return OkStatus();
  }

  Result<size_t> Receive(std::span<uint8_t> buf,
                         std::chrono::milliseconds timeout,
                         std::string* from) override {
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int and waits without end on a negative one. The clamp turns -5 into 0, which
    // returns at once, and cuts very long timeouts to INT32_MAX milliseconds.
    int wait =
        static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT32_MAX));
    int ready = ::poll(&p, 1, wait);
    // A signal ends the wait early and looks like a timeout to the caller, who has to watch the
    // clock if the full time matters.
    if (ready < 0 && errno == EINTR) return 0;
    if (ready < 0) return Fail(ErrnoError("receive", errno));
    if (ready == 0) return 0;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The datagram that poll announced can be gone by now, for instance dropped for a bad
    // checksum. MSG_DONTWAIT then gives EAGAIN, reported as 0, where a blocking call could outlast
    // the timeout.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return Fail(ErrnoError("receive", errno));
    }
    if (from != nullptr) *from = AddressText(addr, len);
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  IpFamily family_;
};

}  // namespace

// getifaddrs lists an interface once per address, so entries are merged by name: an eth0 with one
// IPv4 and one IPv6 entry becomes a single element with ipv4 set and has_ipv6 true. An interface
// without either address is still returned.
Result<std::vector<MulticastInterface>> MulticastInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs", errno));
  std::vector<MulticastInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [a](const auto& i) {
      return i.name == a->ifa_name;
    });
    if (it == out.end()) {
      unsigned index = ::if_nametoindex(a->ifa_name);
      // Index 0 means that the name no longer resolves, as when the interface has just gone away.
      if (index == 0) continue;
      out.push_back(
          MulticastInterface{a->ifa_name, index, std::nullopt, false});
      // push_back may move the elements, so the iterator has to be taken again.
      it = out.end() - 1;
    }
    // The first IPv4 address listed is kept and later ones are passed over. ifa_addr can be null
    // for an interface without an address.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
        !it->ipv4) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> v4;
      std::memcpy(v4.data(), &sin->sin_addr, 4);
      it->ipv4 = v4;
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
      it->has_ipv6 = true;
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::unique_ptr<MulticastSocket>> OpenMulticast(IpFamily family,
                                                       uint16_t port) {
  bool v4 = family == IpFamily::kV4;
  std::string what = v4 ? "listen udp4 0.0.0.0:" + std::to_string(port)
                        : "listen udp6 [::]:" + std::to_string(port);
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError(what, errno));
  // Closes the descriptor on every failure after this point. The error is passed by value, so
  // errno is read before close can change it.
  auto fail = [fd, &what](int err) {
    ::close(fd);
    return Fail(ErrnoError(what, err));
  };
  int one = 1;
  int ttl = 255;
  // Address reuse has to be set before bind to let another program's socket share the port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(errno);
  }
#ifdef SO_REUSEPORT
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  if (v4) {
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      return fail(errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail(errno);
    }
  } else {
    // IPV6_V6ONLY keeps IPv4 traffic off this socket, leaving it to a kV4 socket on the same port.
    // It too must be set before bind.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) !=
            0) {
      return fail(errno);
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail(errno);
    }
  }
  // From here on the object owns the descriptor, and `fail` must not be used any more.
  return std::unique_ptr<MulticastSocket>(
      std::make_unique<PosixMulticastSocket>(fd, family));
}

}  // namespace brantel::platform
