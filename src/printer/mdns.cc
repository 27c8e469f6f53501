/*
 * Turns mDNS messages into printer services, each reported once, and times the queries that ask
 * for them. Take gathers what one message says about each instance and then compares it with
 * reported_, which maps the instances already reported to their expiry. Take drops withdrawn
 * instances but not lapsed ones, so Expire has to run before a lapsed one can be reported again;
 * NextExpiry tells when that is due. QuerySchedule shares no state with this.
 */
#include "printer/mdns.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace brantel::printer::mdns {
namespace {

// The map key of a name: its labels in lower case, each with its length,
// so that no two different names share a key.
std::string Key(const dns::Name& name) {
  // {"Office", "local"} gives "6:office5:local". Without the lengths, {"ab", "c"} and {"a", "bc"}
  // would both give "abc".
  std::string key;
  for (const std::string& label : name) {
    key += std::to_string(label.size());
    key.push_back(':');
    key += AsciiLower(label);
  }
  return key;
}

// What one message says about one instance.
struct Seen {
  dns::Name instance;
  std::optional<dns::Name> target;
  uint16_t port = 0;
  std::optional<std::vector<std::string>> texts;
  std::optional<uint32_t> ttl;  // the largest PTR or SRV TTL
  bool withdrawn = false;       // a PTR or SRV record with TTL 0
};

}  // namespace

Info ToInfo(const Service& service) {
  Info info;
  info.printer_type = "IPP";
  info.printer_uri = dns::PresentName(service.target);
  std::string label =
      service.instance.empty() ? "" : dns::PresentLabel(service.instance[0]);
  std::erase(label, '\\');
  info.printer_name = std::move(label);
  info.port = service.port;
  // An absent list leaves additional_info alone, while an empty one still sets it.
  if (service.texts) {
    std::vector<std::string> texts;
    texts.reserve(service.texts->size());
    for (const std::string& t : *service.texts) {
      texts.push_back(dns::PresentText(t));
    }
    info.additional_info = std::move(texts);
  }
  return info;
}

Instances::Instances(dns::Name service_type)
    : service_type_(std::move(service_type)) {}

std::vector<Service> Instances::Take(const dns::Message& message,
                                     Clock::time_point now) {
  std::vector<Seen> seen;
  std::map<std::string, size_t> index;  // instance key -> position in seen
  // The reference points into `seen`, so it holds only until the next call, which may make the
  // vector grow.
  auto entry = [&](const dns::Name& instance) -> Seen& {
    auto [it, added] = index.try_emplace(Key(instance), seen.size());
    if (added) seen.push_back(Seen{instance, {}, 0, {}, {}, false});
    return seen[it->second];
  };
  auto note_ttl = [](Seen& s, uint32_t ttl) {
    if (ttl == 0) {
      // This stays set: a PTR with TTL 0 withdraws the instance even if its SRV in the same
      // message has a TTL of 120.
      s.withdrawn = true;
    } else {
      s.ttl = std::max(s.ttl.value_or(0), ttl);
    }
  };
  std::map<std::string, bool> addressed;  // host key -> has an address
  for (const dns::Record& r : message.records) {
    if (r.rclass != dns::kClassIn) continue;
    switch (r.type) {
      case dns::kTypePtr:
        // An instance is the service type with exactly one label in front: four labels for
        // "_ipp._tcp.local".
        if (dns::NameEquals(r.owner, service_type_) && r.target.size() > 1 &&
            dns::NameEndsWith(r.target, service_type_) &&
            r.target.size() == service_type_.size() + 1) {
          note_ttl(entry(r.target), r.ttl);
        }
        break;
      case dns::kTypeSrv:
        if (r.owner.size() == service_type_.size() + 1 &&
            dns::NameEndsWith(r.owner, service_type_)) {
          Seen& s = entry(r.owner);
          s.target = r.target;
          s.port = r.port;
          note_ttl(s, r.ttl);
        }
        break;
      case dns::kTypeTxt:
        if (r.owner.size() == service_type_.size() + 1 &&
            dns::NameEndsWith(r.owner, service_type_)) {
          // No TTL is noted here, so a TXT record alone neither reports an instance nor prolongs
          // it.
          entry(r.owner).texts = r.texts;
        }
        break;
      case dns::kTypeA:
      case dns::kTypeAaaa:
        if (r.ttl > 0) addressed[Key(r.owner)] = true;
        break;
      default:
        break;
    }
  }

  std::vector<Service> found;
  // A second pass, because an address may come after the SRV record that needs it.
  for (Seen& s : seen) {
    std::string key = Key(s.instance);
    if (s.withdrawn) {
      // Forgetting the instance lets a later announcement report it again.
      reported_.erase(key);
      continue;
    }
    auto it = reported_.find(key);
    if (it != reported_.end()) {
      if (s.ttl) {
        // A refresh can only extend: with 120 seconds noted at time 0, a TTL of 10 at time 100
        // leaves the expiry at 120.
        it->second = std::max(it->second, now + std::chrono::seconds(*s.ttl));
      }
      continue;
    }
    // Target, address and TTL must all come in the same message. An incomplete instance is not
    // remembered, so it waits for a message that is complete.
    if (!s.target || !addressed.contains(Key(*s.target)) || !s.ttl) continue;
    reported_[key] = now + std::chrono::seconds(*s.ttl);
    found.push_back(Service{std::move(s.instance), std::move(*s.target), s.port,
                            std::move(s.texts)});
  }
  return found;
}

void Instances::Expire(Clock::time_point now) {
  // An expiry equal to `now` counts as lapsed, so calling this at the time NextExpiry gave removes
  // that entry.
  std::erase_if(reported_, [now](const auto& kv) { return kv.second <= now; });
}

std::optional<Clock::time_point> Instances::NextExpiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, expiry] : reported_) {
    if (!next || expiry < *next) next = expiry;
  }
  return next;
}

QuerySchedule::QuerySchedule(Clock::time_point start,
                             std::function<double()> uniform)
    : uniform_(std::move(uniform)), next_(start) {}

void QuerySchedule::Advance() {
  using std::chrono::duration_cast;
  constexpr Clock::duration kFirstGap = std::chrono::seconds(4);
  constexpr Clock::duration kMaxGap = std::chrono::seconds(60);
  if (gap_ == Clock::duration::zero()) {
    gap_ = kFirstGap;
  } else {
    // The factor lies between 1.5 and 2.5. If uniform_ keeps giving 0.5, the gaps are 4, 8, 16, 32
    // and then 60 seconds, as 64 is cut.
    double factor = 1.5 + std::clamp(uniform_(), 0.0, 1.0);
    auto grown = duration_cast<Clock::duration>(gap_ * factor);
    gap_ = std::min(grown, kMaxGap);
  }
  // Counts from the planned time, not from the current one, so a late call doesn't shift the
  // schedule. The gaps above put the queries at 0, 4, 12, 28, 60 and 120 seconds after the start.
  next_ += gap_;
}

}  // namespace brantel::printer::mdns
