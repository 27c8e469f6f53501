/*
 * Checks which names count as local, which addresses of a response are usable, and when the query
 * loop sends, waits and gives up. Responses are built as bytes with Packet and, for the address
 * tests, read back by dns::Parse, so the filter sees messages as they come from the network. The
 * loop runs on FakeChannel, whose clock moves only inside Receive; two seconds of silence
 * therefore take no real time, and the moments of sending and returning can be compared exactly.
 */
#include "printer/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "printer/dns_fakes.h"

namespace brantel::printer {
namespace {

using namespace std::chrono_literals;
using dns::testutil::Packet;
using Clock = QueryChannel::Clock;

// Datagrams that arrive at set times on a virtual clock; waits move the
// clock instead of sleeping.
class FakeChannel : public QueryChannel {
 public:
  // `at` counts from the channel's start. Calls must come in order of time, because Receive looks
  // at the front entry alone.
  void Arrive(Clock::duration at, std::vector<uint8_t> bytes) {
    arrivals_.push_back({start_ + at, std::move(bytes)});
  }

  void Send(std::span<const uint8_t> query) override {
    sent_.push_back({now_ - start_, {query.begin(), query.end()}});
  }

  size_t Receive(std::span<uint8_t> buf,
                 std::chrono::milliseconds timeout) override {
    // A datagram due exactly at the end of the wait still arrives. The clock jumps to its arrival,
    // and max() keeps it from running backwards when the datagram was due earlier.
    if (!arrivals_.empty() && arrivals_.front().first <= now_ + timeout) {
      now_ = std::max(now_, arrivals_.front().first);
      std::vector<uint8_t> bytes = std::move(arrivals_.front().second);
      arrivals_.pop_front();
      size_t n = std::min(bytes.size(), buf.size());
      std::copy_n(bytes.begin(), n, buf.begin());
      return n;
    }
    // Silence uses up the whole wait. Without this step the clock would stand still and QueryHost
    // would never reach its limit.
    now_ += timeout;
    return 0;
  }

  Clock::time_point Now() override { return now_; }

  Clock::duration elapsed() const { return now_ - start_; }
  const std::vector<std::pair<Clock::duration, std::vector<uint8_t>>>& sent()
      const {
    return sent_;
  }

 private:
  // Must be declared before `now_`, which is initialised from it. The times in sent() and
  // elapsed() are differences from this point.
  Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> arrivals_;
  std::vector<std::pair<Clock::duration, std::vector<uint8_t>>> sent_;
};

const dns::Name kHost = {"dockprinter", "local"};

std::vector<std::string> Ips(const std::vector<http::HostAddress>& found) {
  std::vector<std::string> out;
  for (const auto& a : found) out.push_back(a.ip);
  return out;
}

std::vector<uint8_t> Answer(std::vector<uint8_t> v4) {
  Packet p;
  p.A("dockprinter.local", std::move(v4), 120);
  return p.bytes();
}

TEST(LocalHostName, OnlyPlainNamesInLocal) {
  struct Case {
    std::string host;
    std::optional<dns::Name> want;
  };
  const Case cases[] = {
      {"dockprinter.local", kHost},
      {"dockprinter.local.", kHost},
      {"Dock-Printer.LOCAL.", dns::Name{"Dock-Printer", "LOCAL"}},
      {"a.b.local", dns::Name{"a", "b", "local"}},
      {"local", std::nullopt},
      {"local.", std::nullopt},
      {".local", std::nullopt},
      {"printer.example.", std::nullopt},
      {"printer.localhost", std::nullopt},
      {"printer.local.example", std::nullopt},
      {"192.168.1.20", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"a..local", std::nullopt},
      {"printer.local..", std::nullopt},
      {"%41.local", std::nullopt},
      {"a b.local", std::nullopt},
      {std::string(64, 'a') + ".local", std::nullopt},
      {std::string(63, 'a') + ".local",
       dns::Name{std::string(63, 'a'), "local"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LocalHostName(c.host), c.want);
  }
}

TEST(AddressesIn, TakesTheHostsUsableAddressesOnce) {
  // Two of these records survive: the IPv4 address whose owner differs from kHost in letter case,
  // and the global IPv6 address, which counts although it is in the additional section.
  Packet p;
  p.Question("dockprinter.local", dns::kTypeA);
  p.A("other.local", {192, 0, 2, 1}, 120);
  p.A("DockPrinter.Local", {192, 0, 2, 7}, 120);
  p.InSection(Packet::kAdditional);
  p.Aaaa("dockprinter.local",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
         120);
  p.A("dockprinter.local", {192, 0, 2, 7}, 120);    // again
  p.A("dockprinter.local", {192, 0, 2, 8}, 0);      // withdrawn
  p.Aaaa("dockprinter.local", 120);                 // fe80::1, link-local
  p.A("dockprinter.local", {127, 0, 0, 1}, 120);    // loopback
  p.A("dockprinter.local", {0, 0, 0, 0}, 120);      // unspecified
  p.A("dockprinter.local", {224, 0, 0, 251}, 120);  // multicast
  p.Aaaa("dockprinter.local", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         120);  // ::1
  p.Aaaa("dockprinter.local",
         {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, 120);
  // Four bytes of data, as in an A record, but of another type: the type has to decide, not the
  // length.
  p.Other("dockprinter.local", 99, {1, 2, 3, 4});
  auto message = dns::Parse(p.bytes());
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(Ips(AddressesIn(*message, kHost)),
            (std::vector<std::string>{"192.0.2.7", "2001:db8:0:0:0:0:0:1234"}));

  // What no successful response gives.
  for (uint16_t flags : {0x0000, 0x8403, 0x8c00}) {
    // 0x0000 has the response bit clear, 0x8403 is a response with response code 3, and 0x8c00 is
    // one with opcode 1. The record itself would be usable in all three.
    SCOPED_TRACE(flags);
    Packet q(flags);
    q.A("dockprinter.local", {192, 0, 2, 7}, 120);
    auto m = dns::Parse(q.bytes());
    ASSERT_TRUE(m);
    EXPECT_TRUE(AddressesIn(*m, kHost).empty());
  }
}

// An answer on the network must not send a print to this machine's own
// services, in whatever form the address is written.
TEST(AddressesIn, RefusesEveryFormOfThisMachineAndOfNoHost) {
  using Bytes = std::vector<uint8_t>;
  auto v6 = [](std::initializer_list<uint8_t> tail) {
    // Copied over zeros, not inserted: GCC 12 warns falsely
    // (-Wstringop-overread) about the memcpy of a growing insert here.
    Bytes a(16, 0);
    std::ranges::copy(tail, a.end() - tail.size());
    return a;
  };
  struct Case {
    const char* label;
    Bytes address;
    std::string want;  // "": refused
  };
  const Case cases[] = {
      {"IPv4", {192, 0, 2, 7}, "192.0.2.7"},
      {"IPv4 link-local", {169, 254, 3, 4}, "169.254.3.4"},
      {"loopback", {127, 0, 0, 1}, ""},
      {"loopback, elsewhere in 127/8", {127, 1, 2, 3}, ""},
      {"unspecified", {0, 0, 0, 0}, ""},
      {"this network", {0, 1, 2, 3}, ""},
      {"multicast", {224, 0, 0, 251}, ""},
      {"broadcast", {255, 255, 255, 255}, ""},
      {"IPv6",
       v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}),
       "2001:db8:0:0:0:0:0:1234"},
      {"::1", v6({1}), ""},
      {"::", v6({}), ""},
      {"::ffff:127.0.0.1", v6({0xff, 0xff, 127, 0, 0, 1}), ""},
      {"::ffff:127.9.9.9", v6({0xff, 0xff, 127, 9, 9, 9}), ""},
      {"::ffff:0.0.0.0", v6({0xff, 0xff, 0, 0, 0, 0}), ""},
      {"::ffff:224.0.0.251", v6({0xff, 0xff, 224, 0, 0, 251}), ""},
      {"::ffff:192.0.2.9", v6({0xff, 0xff, 192, 0, 2, 9}), "192.0.2.9"},
      {"::127.0.0.1", v6({127, 0, 0, 1}), ""},
      {"::0.0.0.1", v6({0, 0, 0, 1}), ""},
      {"::192.0.2.9", v6({192, 0, 2, 9}), ""},
      {"link-local", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       ""},
      {"multicast",
       v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Packet p;
    if (c.address.size() == 4) {
      p.A("dockprinter.local", c.address, 120);
    } else {
      p.Aaaa("dockprinter.local", c.address, 120);
    }
    auto message = dns::Parse(p.bytes());
    ASSERT_TRUE(message) << message.error().message();
    std::vector<std::string> want;
    // A refused address must leave the list empty, not add an empty text to it.
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(Ips(AddressesIn(*message, kHost)), want);
  }
}

TEST(AddressesIn, TakesTheFirstFewOfAFlood) {
  Packet p;
  for (uint8_t i = 1; i <= 200; ++i) {
    p.A("dockprinter.local", {10, 0, 1, i}, 120);
  }
  auto message = dns::Parse(p.bytes());
  ASSERT_TRUE(message) << message.error().message();
  // Of 200 distinct usable addresses the first eight in record order are kept.
  EXPECT_EQ(Ips(AddressesIn(*message, kHost)),
            (std::vector<std::string>{"10.0.1.1", "10.0.1.2", "10.0.1.3",
                                      "10.0.1.4", "10.0.1.5", "10.0.1.6",
                                      "10.0.1.7", "10.0.1.8"}));
}

TEST(QueryHost, AsksForBothFamiliesAndTakesTheFirstAnswer) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    std::vector<std::string> want;
  };
  Packet both;
  both.A("dockprinter.local", {192, 0, 2, 7}, 120);
  both.Aaaa("dockprinter.local",
            {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 120);
  Packet only_aaaa;
  only_aaaa.Aaaa("dockprinter.local", 120);  // link-local: passed over
  only_aaaa.Aaaa("dockprinter.local",
                 {0xfd, 0x77, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 120);
  const Case cases[] = {
      {"A and AAAA", both.bytes(), {"192.0.2.7", "2001:db8:0:0:0:0:0:7"}},
      {"only AAAA", only_aaaa.bytes(), {"fd77:1:0:0:0:0:0:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChannel channel;
    // QueryHost waits in steps of 100 ms, so the third step, from 200 to 300 ms, meets this
    // answer. It returns at once: the datagram at 400 ms is never read, and the repeat due at 1000
    // ms is never sent, which leaves two queries.
    channel.Arrive(300ms, c.answer);
    channel.Arrive(400ms, Answer({192, 0, 2, 99}));  // later: not waited for
    auto ctx = Context::New();
    EXPECT_EQ(Ips(QueryHost(*ctx, channel, kHost)), c.want);
    EXPECT_EQ(channel.elapsed(), 300ms);
    ASSERT_EQ(channel.sent().size(), 2u);
    EXPECT_EQ(channel.sent()[0].first, 0ms);
    EXPECT_EQ(channel.sent()[0].second, dns::BuildQuery(kHost, dns::kTypeA));
    EXPECT_EQ(channel.sent()[1].first, 0ms);
    EXPECT_EQ(channel.sent()[1].second, dns::BuildQuery(kHost, dns::kTypeAaaa));
  }
}

TEST(QueryHost, GivesUpAfterTwoSecondsHavingAskedTwice) {
  FakeChannel channel;
  channel.Arrive(2100ms, Answer({192, 0, 2, 7}));  // too late
  auto ctx = Context::New();
  EXPECT_TRUE(QueryHost(*ctx, channel, kHost).empty());
  // Waits of 100 ms bring the clock to 2000 ms, where the loop ends before the datagram at 2100 ms
  // is due. The upper bound would catch a last wait that ran past the limit.
  EXPECT_GE(channel.elapsed(), 2000ms);
  EXPECT_LT(channel.elapsed(), 2100ms);
  std::vector<Clock::duration> times;
  for (const auto& [at, bytes] : channel.sent()) times.push_back(at);
  EXPECT_EQ(times, (std::vector<Clock::duration>{0ms, 0ms, 1000ms, 1000ms}));
}

TEST(QueryHost, AnswerToTheRepeatedQueryCounts) {
  FakeChannel channel;
  // Falls after the second and last pair of queries at 1000 ms, so it shows that listening goes on
  // when nothing is left to send.
  channel.Arrive(1500ms, Answer({192, 0, 2, 7}));
  auto ctx = Context::New();
  EXPECT_EQ(Ips(QueryHost(*ctx, channel, kHost)),
            std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(channel.elapsed(), 1500ms);
}

TEST(QueryHost, PassesOverMalformedAndUselessDatagrams) {
  FakeChannel channel;
  std::vector<uint8_t> good = Answer({192, 0, 2, 7});
  // Cut short inside the record.
  channel.Arrive(10ms, std::vector<uint8_t>(good.begin(), good.end() - 2));
  // A compression pointer to itself.
  channel.Arrive(20ms, {0, 0, 0x84, 0, 0, 0, 0, 1,   0, 0, 0,   0, 0xc0, 12,
                        0, 1, 0,    1, 0, 0, 0, 120, 0, 4, 192, 0, 2,    66});
  // Receive returns 0 for this, just as for a wait that timed out, and the loop has to carry on.
  channel.Arrive(30ms, {});
  // Shorter than the 12 bytes of a DNS header.
  channel.Arrive(40ms, std::vector<uint8_t>(5, 0xff));
  // Well formed, but no address of the host.
  Packet other;
  other.A("otherprinter.local", {192, 0, 2, 1}, 120);
  channel.Arrive(50ms, other.bytes());
  Packet query(0x0000);  // someone's query carrying an answer
  query.A("dockprinter.local", {192, 0, 2, 2}, 120);
  channel.Arrive(60ms, query.bytes());
  // Parses well and names the right host, but its multicast address is refused; the loop must not
  // take the resulting empty list for the answer.
  Packet bad_address;
  bad_address.A("dockprinter.local", {224, 0, 0, 251}, 120);
  channel.Arrive(70ms, bad_address.bytes());
  channel.Arrive(80ms, good);
  auto ctx = Context::New();
  EXPECT_EQ(Ips(QueryHost(*ctx, channel, kHost)),
            std::vector<std::string>{"192.0.2.7"});
  // Exactly the arrival of the good answer: none of the datagrams before it ended the lookup or
  // delayed it.
  EXPECT_EQ(channel.elapsed(), 80ms);
}

TEST(QueryHost, EndedContextAsksNothing) {
  FakeChannel channel;
  channel.Arrive(10ms, Answer({192, 0, 2, 7}));
  auto ctx = Context::New();
  // Ended before the call, so the loop condition fails ahead of the first send, and the datagram
  // due at 10 ms is left unread.
  ctx->Cancel();
  EXPECT_TRUE(QueryHost(*ctx, channel, kHost).empty());
  EXPECT_TRUE(channel.sent().empty());
}

}  // namespace
}  // namespace brantel::printer
