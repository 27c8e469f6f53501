// Host names in the domain "local" resolved by a one-shot multicast DNS
// query (RFC 6762 section 5.1), for machines whose system resolver has no
// multicast DNS name service: the addresses that printing falls back on
// when the system cannot resolve a printer's name.
#ifndef BRANTEL_PRINTER_RESOLVE_H_
#define BRANTEL_PRINTER_RESOLVE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "printer/dns.h"

namespace brantel::printer {

// How long a lookup waits for an answer, at most.
inline constexpr std::chrono::milliseconds kLocalResolveLimit{2000};

// `host` as a name in the domain "local" ("printer.local" or
// "printer.local."): its labels, the last one "local" in any letter case.
// Nothing for any other name, an IP address, and a name that is no plain
// host name (an empty label, a label over 63 bytes, a "%" or a blank).
std::optional<dns::Name> LocalHostName(std::string_view host);

// The most addresses a lookup gives: a printer has one or two of each
// family, and an answer with hundreds would otherwise have each tried.
inline constexpr size_t kMaxLocalAddresses = 8;

// The addresses that `message` gives `host`: its A and AAAA records of
// class IN owned by `host` (letter case aside), in record order, without
// repeats, the first kMaxLocalAddresses of them. A message that is no
// successful response gives none, and so do records with TTL 0
// (withdrawn), IPv6 link-local addresses (they need an interface this
// cannot name), and addresses of this machine or of no single host: IPv4
// 0.0.0.0/8, 127.0.0.0/8 and from 224.0.0.0 up; IPv6 multicast and the
// whole of ::/96 (the unspecified address, ::1 and the IPv4-compatible
// forms). An IPv4-mapped address (::ffff:a.b.c.d) counts as its IPv4
// address, by the same rules, and is given in that form.
std::vector<http::HostAddress> AddressesIn(const dns::Message& message,
                                           const dns::Name& host);

// The network side of a one-shot query, so tests hand in their own.
class QueryChannel {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~QueryChannel() = default;

  // Sends one query to 224.0.0.251 and ff02::fb, port 5353, on every
  // interface that can carry it. Failures are not reported: an answer
  // that does not come is the only outcome that counts.
  virtual void Send(std::span<const uint8_t> query) = 0;

  // Waits up to `timeout` for one datagram and copies it into `buf`,
  // cutting what does not fit. Returns its size, 0 when none came.
  virtual size_t Receive(std::span<uint8_t> buf,
                         std::chrono::milliseconds timeout) = 0;

  // The time the waits above are measured in.
  virtual Clock::time_point Now() = 0;
};

// Asks `channel` for the A and AAAA records of `host` (one query for each
// at once, both again after a second) and returns the addresses of the
// first response that gives it any (see AddressesIn). Datagrams that do not
// parse, and responses without such records, are passed over. Returns none
// when `limit` has passed or `ctx` has ended first.
std::vector<http::HostAddress> QueryHost(
    Context& ctx, QueryChannel& channel, const dns::Name& host,
    std::chrono::milliseconds limit = kLocalResolveLimit);

// The channel on the network: an IPv4 and an IPv6 UDP socket on ports of
// the system's choosing, sending on every interface that is up and
// supports multicast, so that responders answer with unicast (RFC 6762
// section 6.7). Nothing when neither socket can be opened.
std::unique_ptr<QueryChannel> OpenQueryChannel();

// The fallback of printing's requests: for a name in the domain "local",
// QueryHost over OpenQueryChannel(); for any other name, none at once,
// with nothing sent.
std::vector<http::HostAddress> ResolveLocalHost(Context& ctx,
                                                const std::string& host);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_RESOLVE_H_
