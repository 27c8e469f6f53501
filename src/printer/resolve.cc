/*
 * Finds the addresses of a host in the domain "local" by multicast DNS. ResolveLocalHost checks
 * and splits the name, opens the sockets, and lets QueryHost send and listen until a response
 * holds a usable address or the time is up. AddressesIn picks the records that count, and
 * AddressText decides which addresses may be used and how they are written. Failure at any of
 * these steps gives an empty list, not an error. QueryHost reads time from the channel alone, so
 * it can also run on a virtual clock.
 */
#include "printer/resolve.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

#include "base/ascii.h"
#include "platform/multicast.h"
#include "printer/mdns.h"

namespace brantel::printer {
namespace {

using platform::IpFamily;
using platform::MulticastInterface;
using platform::MulticastSocket;

using mdns::kGroup4;
using mdns::kGroup6;
using mdns::kMaxPacket;
using mdns::kPort;
constexpr auto kRetryAfter = std::chrono::milliseconds(1000);
// How long one socket is listened to before the other's turn.
constexpr auto kSlice = std::chrono::milliseconds(20);

// `lower` must be in lower case already, as only `a` is folded. Lengths are compared too, so
// "localhost" does not match "local".
bool IsLower(std::string_view a, std::string_view lower) {
  return std::equal(a.begin(), a.end(), lower.begin(), lower.end(),
                    [](char x, char y) { return AsciiLower(x) == y; });
}

std::optional<std::string> V4Text(std::span<const uint8_t, 4> a) {
  // "This network" (0.0.0.0/8), loopback (127.0.0.0/8), multicast and
  // the reserved block above it, up to the broadcast address.
  if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

// The length picks the family, and any other length is refused before a byte is read, which keeps
// the fixed offsets below in bounds.
std::optional<std::string> AddressText(const std::vector<uint8_t>& a) {
  if (a.size() == 4) return V4Text(std::span<const uint8_t, 4>(a.data(), 4));
  if (a.size() != 16) return std::nullopt;
  auto zero = [&a](size_t from, size_t to) {
    return std::all_of(a.begin() + from, a.begin() + to,
                       [](uint8_t b) { return b == 0; });
  };
  // An IPv4-mapped address (::ffff:a.b.c.d) reaches the IPv4 address it
  // holds, so it is judged, and written, as that address.
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) {
    return V4Text(std::span<const uint8_t, 4>(a.data() + 12, 4));
  }
  // ::/96: the unspecified address, loopback (::1) and the deprecated
  // IPv4-compatible addresses (::a.b.c.d), which no printer has.
  bool v4_compatible = zero(0, 12);
  // Link-local is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
  // match and fec0 does not.
  bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  if (v4_compatible || link_local || a[0] == 0xff) return std::nullopt;
  char buf[8];
  std::string text;
  // Writes eight groups without leading zeros and without "::", such as "2001:db8:0:0:0:0:0:1234".
  // An address thus has one spelling, which the search for repeats in AddressesIn relies on.
  for (size_t i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i == 0 ? "" : ":",
                  static_cast<unsigned>(a[i] << 8 | a[i + 1]));
    text += buf;
  }
  return text;
}

class NetworkChannel : public QueryChannel {
 public:
  // One socket may be null, but not both: Receive would then spin without pause until its time is
  // up. OpenQueryChannel keeps to this.
  NetworkChannel(std::vector<MulticastInterface> ifaces,
                 std::unique_ptr<MulticastSocket> v4,
                 std::unique_ptr<MulticastSocket> v6)
      : ifaces_(std::move(ifaces)), v4_(std::move(v4)), v6_(std::move(v6)) {}

  void Send(std::span<const uint8_t> query) override {
    for (const MulticastInterface& iface : ifaces_) {
      if (v4_ && iface.ipv4) (void)v4_->Send(query, kGroup4, kPort, iface);
      if (v6_ && iface.has_ipv6) (void)v6_->Send(query, kGroup6, kPort, iface);
    }
  }

  size_t Receive(std::span<uint8_t> buf,
                 std::chrono::milliseconds timeout) override {
    // With both sockets open and 50 ms to wait, silence is spent as 20 ms on IPv4, 20 on IPv6 and
    // the last 10 on IPv4. The end is checked after both had a turn, so even a timeout of 0 looks
    // at each once.
    Clock::time_point end = Now() + timeout;
    for (;;) {
      for (MulticastSocket* s : {v4_.get(), v6_.get()}) {
        if (s == nullptr) continue;
        // Worked out anew per socket, as the other's turn has used up time; it can be negative,
        // hence the lower bound of 0.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Now());
        auto wait = std::clamp(left, std::chrono::milliseconds(0), kSlice);
        // Only one socket: it may take the whole wait.
        if (!v4_ || !v6_) wait = std::max(left, std::chrono::milliseconds(0));
        Result<size_t> n = s->Receive(buf, wait, nullptr);
        if (n && *n > 0) return *n;
      }
      if (Now() >= end) return 0;
    }
  }

  Clock::time_point Now() override { return Clock::now(); }

 private:
  std::vector<MulticastInterface> ifaces_;
  std::unique_ptr<MulticastSocket> v4_;
  std::unique_ptr<MulticastSocket> v6_;
};

}  // namespace

std::optional<dns::Name> LocalHostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  // One final dot is gone by now, so another means an empty label. The 2 stands for bytes of the
  // encoded form: "a.local" has 7 characters but takes 9 bytes, with a length byte in front and a
  // zero at the end.
  if (host.empty() || host.ends_with('.') ||
      host.size() + 2 > dns::kMaxNameLength ||
      host.find_first_of("% []") != std::string_view::npos) {
    return std::nullopt;
  }
  dns::Name name = dns::NameFromDotted(host);
  if (name.size() < 2 || !IsLower(name.back(), "local")) return std::nullopt;
  for (const std::string& label : name) {
    if (label.empty() || label.size() > 63) return std::nullopt;
  }
  return name;
}

std::vector<http::HostAddress> AddressesIn(const dns::Message& message,
                                           const dns::Name& host) {
  std::vector<http::HostAddress> out;
  if (!message.IsResponse() || message.Opcode() != 0 || message.Rcode() != 0) {
    return out;
  }
  for (const dns::Record& r : message.records) {
    if (out.size() == kMaxLocalAddresses) break;
    if ((r.type != dns::kTypeA && r.type != dns::kTypeAaaa) ||
        r.rclass != dns::kClassIn || r.ttl == 0 ||
        !dns::NameEquals(r.owner, host)) {
      continue;
    }
    std::optional<std::string> text = AddressText(r.address);
    if (!text) continue;
    // Compared as text, so an IPv4-mapped address repeats its plain IPv4 form. Repeats and refused
    // addresses do not use up the limit.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const auto& a) { return a.ip == *text; });
    if (!seen) out.push_back(http::HostAddress{std::move(*text)});
  }
  return out;
}

std::vector<http::HostAddress> QueryHost(Context& ctx, QueryChannel& channel,
                                         const dns::Name& host,
                                         std::chrono::milliseconds limit) {
  const std::vector<uint8_t> query_a = dns::BuildQuery(host, dns::kTypeA);
  const std::vector<uint8_t> query_aaaa = dns::BuildQuery(host, dns::kTypeAaaa);
  QueryChannel::Clock::time_point start = channel.Now();
  QueryChannel::Clock::time_point end = start + limit;
  // Goes from `start` to one second later and then to nothing, so the pair of queries is sent at
  // most twice.
  std::optional<QueryChannel::Clock::time_point> next_send = start;
  std::vector<uint8_t> buf(kMaxPacket);
  while (!ctx.Done()) {
    QueryChannel::Clock::time_point now = channel.Now();
    if (now >= end) break;
    if (next_send && now >= *next_send) {
      channel.Send(query_a);
      channel.Send(query_aaaa);
      next_send = *next_send == start ? std::optional(start + kRetryAfter)
                                      : std::nullopt;
    }
    QueryChannel::Clock::time_point until =
        next_send ? std::min(*next_send, end) : end;
    // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and a busy loop until the
    // moment came.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    // Short waits, so that the end of `ctx` is seen soon.
    size_t n =
        channel.Receive(buf, std::min(wait, std::chrono::milliseconds(100)));
    if (n == 0) continue;
    Result<dns::Message> message =
        dns::Parse(std::span<const uint8_t>(buf.data(), n));
    if (!message) continue;  // malformed: as if it never came
    // A response without a usable address does not end the lookup, since another responder may
    // still answer.
    std::vector<http::HostAddress> found = AddressesIn(*message, host);
    if (!found.empty()) return found;
  }
  return {};
}

std::unique_ptr<QueryChannel> OpenQueryChannel() {
  auto ifaces = platform::MulticastInterfaces();
  if (!ifaces) return nullptr;
  auto v4 = platform::OpenMulticast(IpFamily::kV4, 0);
  auto v6 = platform::OpenMulticast(IpFamily::kV6, 0);
  if (!v4 && !v6) return nullptr;
  return std::make_unique<NetworkChannel>(std::move(*ifaces),
                                          v4 ? std::move(*v4) : nullptr,
                                          v6 ? std::move(*v6) : nullptr);
}

std::vector<http::HostAddress> ResolveLocalHost(Context& ctx,
                                                const std::string& host) {
  std::optional<dns::Name> name = LocalHostName(host);
  // Checked before a socket is opened, so other names cost no network traffic.
  if (!name) return {};
  std::unique_ptr<QueryChannel> channel = OpenQueryChannel();
  if (!channel) return {};
  return QueryHost(ctx, *channel, *name);
}

}  // namespace brantel::printer
