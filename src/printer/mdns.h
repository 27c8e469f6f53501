// The bookkeeping of a DNS-SD browse over multicast DNS: which service
// instances the received messages complete, when they expire, and when
// the next query goes out. No I/O and no clock of its own: the browse
// loop hands in messages and the time, so tests drive it with a fake clock.
#ifndef BRANTEL_PRINTER_MDNS_H_
#define BRANTEL_PRINTER_MDNS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "printer/dns.h"
#include "printer/printer.h"

namespace brantel::printer::mdns {

using Clock = std::chrono::steady_clock;

// Where multicast DNS speaks (RFC 6762): port 5353 of these groups, in
// packets of at most 9000 bytes (section 17).
inline constexpr uint16_t kPort = 5353;
inline constexpr char kGroup4[] = "224.0.0.251";
inline constexpr char kGroup6[] = "ff02::fb";
inline constexpr size_t kMaxPacket = 9000;

// A service instance as one message completed it.
struct Service {
  dns::Name instance;  // "<label>._ipp._tcp.local"
  dns::Name target;    // the SRV target host
  uint16_t port = 0;
  // The TXT strings, raw; absent when the message held no TXT record.
  std::optional<std::vector<std::string>> texts;
};

// The printer record of a found IPP service: "uri" the target host in
// presentation form, "name" the instance label in presentation form with
// every backslash removed, the port, the TXT strings in presentation form.
Info ToInfo(const Service& service);

// The instances of one service type seen during a browse.
//
// Each message is taken by itself, its records in any section: a PTR
// record owned by the service type names an instance; an SRV or TXT
// record owned by a name under the service type gives that instance's
// target and port, or its strings; an A or AAAA record owned by the
// target gives an address. An instance is reported once the same message
// has supplied its SRV record and an address of its target, and then not
// again until it is forgotten: on a PTR or SRV record with TTL 0, or when
// its newest PTR or SRV record's TTL has run out. Names compare without
// ASCII case, so one printer answering over IPv4 and IPv6 is one instance.
class Instances {
 public:
  explicit Instances(dns::Name service_type);

  // Takes one response received at `now`; returns the instances that it
  // completes and that were not reported yet, in the order of their first
  // record in the message.
  std::vector<Service> Take(const dns::Message& message, Clock::time_point now);

  // Forgets the reported instances that have expired by `now`.
  void Expire(Clock::time_point now);

  // The earliest expiry of a reported instance, if any.
  std::optional<Clock::time_point> NextExpiry() const;

  size_t reported_count() const { return reported_.size(); }

 private:
  dns::Name service_type_;
  std::map<std::string, Clock::time_point> reported_;  // key -> expiry
};

// When the queries go out: at once, 4 seconds later, and then after gaps
// of 1.5 to 2.5 times the previous gap, never more than 60 seconds.
class QuerySchedule {
 public:
  // `uniform` returns a number in [0, 1): the random part of each gap.
  QuerySchedule(Clock::time_point start, std::function<double()> uniform);

  // The time of the next query.
  Clock::time_point next() const { return next_; }
  // Moves on after the query due at next() has gone out.
  void Advance();

 private:
  std::function<double()> uniform_;
  Clock::time_point next_;
  Clock::duration gap_{0};
};

}  // namespace brantel::printer::mdns

#endif  // BRANTEL_PRINTER_MDNS_H_
