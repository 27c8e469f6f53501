/*
 * Sends a PTR query to the IPv4 and IPv6 multicast groups on a schedule and turns the answers into
 * found services. Two receiver threads push datagrams into a shared Inbox; the calling thread
 * sleeps on its condition variable until a packet, the next query time or the context's end, then
 * parses the batch and feeds it to the instance tracker. Sending, parsing and the callback stay on
 * the calling thread. On the way out the threads are joined before the sockets they read are
 * destroyed.
 */
#include "printer/browse.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/scope_exit.h"
#include "platform/multicast.h"
#include "printer/dns.h"
#include "printer/mdns.h"

namespace brantel::printer {
namespace {

using mdns::Clock;
using platform::IpFamily;
using platform::MulticastInterface;
using platform::MulticastSocket;

using mdns::kGroup4;
using mdns::kGroup6;
using mdns::kMaxPacket;
using mdns::kPort;
constexpr size_t kMaxQueued = 256;   // packets waiting for the loop
// Also bounds how late an idle receiver notices stop, which it reads only between receives.
constexpr auto kReceiveSlice = std::chrono::milliseconds(100);
constexpr auto kWarnEvery = std::chrono::seconds(10);

struct Packet {
  std::vector<uint8_t> bytes;
  std::string from;
};

// What the receivers hand the loop, and how the loop is woken.
struct Inbox {
  // Guards packets and both flags; cv is waited on with it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> packets;
  bool stop = false;
  // Set when the context ends, so that the loop need not sleep until the next query.
  bool wake = false;
};

// One family's socket and the interfaces it joined the group on.
struct Family {
  std::unique_ptr<MulticastSocket> socket;
  std::vector<MulticastInterface> joined;
  const char* group;
};

Result<Family> OpenFamily(IpFamily family,
                          const std::vector<MulticastInterface>& ifaces) {
  bool v4 = family == IpFamily::kV4;
  Family f{nullptr, {}, v4 ? kGroup4 : kGroup6};
  auto socket = platform::OpenMulticast(family, kPort);
  if (!socket) return Fail(socket.error().Wrap("mdns"));
  f.socket = std::move(*socket);
  // An interface that cannot join is tolerated; the last refusal is kept to explain the case where
  // none could.
  std::optional<Error> last;
  for (const MulticastInterface& iface : ifaces) {
    if (auto s = f.socket->Join(f.group, iface); s) {
      f.joined.push_back(iface);
    } else {
      last = s.error().Wrap(iface.name);
    }
  }
  if (f.joined.empty()) {
    std::string text = std::string("mdns: no interface can receive ") +
                       (v4 ? "IPv4" : "IPv6") + " multicast";
    if (last) text += ": " + last->message();
    return Fail(std::move(text));
  }
  return f;
}

void Receive(MulticastSocket& socket, Inbox& inbox) {
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    {
      std::lock_guard lock(inbox.mu);
      if (inbox.stop) return;
    }
    std::string from;
    auto n = socket.Receive(buf, kReceiveSlice, &from);
    if (!n) {
      // A failing socket would spin: give the system a moment.
      std::unique_lock lock(inbox.mu);
      inbox.cv.wait_for(lock, kReceiveSlice, [&] { return inbox.stop; });
      continue;
    }
    if (*n == 0) continue;
    std::lock_guard lock(inbox.mu);
    // The newest packet is the one lost; those already queued stay.
    if (inbox.packets.size() >= kMaxQueued) continue;  // flooded: drop
    inbox.packets.push_back(Packet{
        std::vector<uint8_t>(buf.begin(), buf.begin() + *n), std::move(from)});
    inbox.cv.notify_all();
  }
}

// A warning per kWarnEvery at most, counting what it left out.
class DropWarner {
 public:
  // With faults at 0, 3, 5 and 12 seconds, the first and last print a line, and the last adds
  // "(and 2 more since the last)".
  void Dropped(const std::string& from, const std::string& fault) {
    Clock::time_point now = Clock::now();
    if (warned_ && now - *warned_ < kWarnEvery) {
      ++silenced_;
      return;
    }
    std::string line =
        "mdns: dropped a malformed packet from " + from + ": " + fault;
    if (silenced_ > 0) {
      line += " (and " + std::to_string(silenced_) + " more since the last)";
    }
    log::PrintLine(line);
    warned_ = now;
    silenced_ = 0;
  }

 private:
  std::optional<Clock::time_point> warned_;
  uint64_t silenced_ = 0;
};

}  // namespace

Status Browse(Context& ctx, std::string_view service_type,
              const FoundService& found) {
  auto ifaces = platform::MulticastInterfaces();
  if (!ifaces) return Fail(ifaces.error().Wrap("mdns"));
  auto v4 = OpenFamily(IpFamily::kV4, *ifaces);
  if (!v4) return Fail(v4.error());
  auto v6 = OpenFamily(IpFamily::kV6, *ifaces);
  if (!v6) return Fail(v6.error());

  dns::Name type = dns::NameFromDotted(service_type);
  type.push_back("local");
  const std::vector<uint8_t> query = dns::BuildQuery(type, dns::kTypePtr);

  Inbox inbox;
  auto wake = ctx.OnDone([&inbox] {
    // Setting the flag under the mutex keeps the loop from missing it between testing its
    // condition and falling asleep.
    std::lock_guard lock(inbox.mu);
    inbox.wake = true;
    inbox.cv.notify_all();
  });
  std::thread r4([&] { Receive(*v4->socket, inbox); });
  std::thread r6([&] { Receive(*v6->socket, inbox); });
  // Declared after the sockets, the inbox and the threads, so it runs before any of them is
  // destroyed, on every return below. Destroying a thread that is not joined would terminate the
  // process.
  ScopeExit stop([&] {
    ctx.RemoveOnDone(wake);
    {
      std::lock_guard lock(inbox.mu);
      inbox.stop = true;
      inbox.cv.notify_all();
    }
    r4.join();
    r6.join();
  });

  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  mdns::QuerySchedule schedule(Clock::now(), [&] { return uniform(rng); });
  mdns::Instances instances(type);
  DropWarner warner;

  while (!ctx.Done()) {
    Clock::time_point now = Clock::now();
    if (now >= schedule.next()) {
      for (const MulticastInterface& iface : *ifaces) {
        for (Family* f : {&*v4, &*v6}) {
          bool joined = false;
          // An interface may have joined for one family alone, so each family is matched by
          // interface index.
          for (const auto& j : f->joined) joined |= j.index == iface.index;
          // A failed send is not worth more than the next query.
          if (joined) (void)f->socket->Send(query, f->group, kPort, iface);
        }
      }
      schedule.Advance();
    }
    instances.Expire(now);

    std::deque<Packet> batch;
    {
      std::unique_lock lock(inbox.mu);
      // wake is never cleared: once it is set, each later wait returns at once.
      inbox.cv.wait_until(lock, schedule.next(),
                          [&] { return !inbox.packets.empty() || inbox.wake; });
      // Taking the whole queue in one swap lets the receivers go on pushing while the batch is
      // parsed and the callback blocks.
      batch.swap(inbox.packets);
    }
    for (Packet& p : batch) {
      // The callback may have blocked for long, so the context is looked at again before each
      // packet.
      if (ctx.Done()) break;
      Result<dns::Message> msg = dns::Parse(p.bytes);
      if (!msg) {
        warner.Dropped(p.from, msg.error().message());
        continue;
      }
      // Queries (ours among them) and failed responses carry nothing to
      // keep.
      if (!msg->IsResponse() || msg->Opcode() != 0 || msg->Rcode() != 0) {
        continue;
      }
      for (mdns::Service& s : instances.Take(*msg, Clock::now())) {
        if (!found(std::move(s))) return OkStatus();
      }
    }
  }
  return OkStatus();
}

}  // namespace brantel::printer
