/*
 * Feeds DNS messages, built record by record and run through dns::Parse, into an Instances object
 * and checks which instances it reports, forgets and reports again; ToInfo and QuerySchedule are
 * checked on their own. Time is a value the tests move by hand, so expiries are exact and nothing
 * sleeps. Calls within one test build on each other, since what an earlier message reported
 * decides whether a later one yields anything. An empty result can mean an incomplete instance or
 * one already reported; reported_count() tells the two apart.
 */
#include "printer/mdns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "printer/dns_fakes.h"

namespace brantel::printer::mdns {
namespace {

using dns::testutil::Packet;
using std::chrono::seconds;

constexpr char kType[] = "_ipp._tcp.local";

// A packet that does not parse fails the test but yields an empty message, so the caller carries
// on; an ASSERT could not be used in a function that returns a value.
dns::Message Parsed(const Packet& p) {
  auto msg = dns::Parse(p.bytes());
  EXPECT_TRUE(msg);
  return msg.value_or(dns::Message{});
}

// A whole announcement of one instance, as responders send it.
Packet Announce(std::string_view label, uint32_t ttl = 120,
                bool with_txt = true, bool with_address = true) {
  // One TTL covers all the records, so 0 turns the whole announcement into a goodbye.
  std::string instance = std::string(label) + "._ipp._tcp.local";
  Packet p;
  p.Ptr(kType, instance, ttl);
  p.InSection(Packet::kAdditional);
  p.Srv(instance, "host.local", 631, ttl);
  if (with_txt) p.Txt(instance, {"rp=ipp/print", "ty=Office"}, ttl);
  if (with_address) p.A("host.local", {192, 0, 2, 1}, ttl);
  return p;
}

// Keeps the order of `found`, which the test of several instances in one message relies on.
std::vector<std::string> Labels(const std::vector<Service>& found) {
  std::vector<std::string> out;
  for (const Service& s : found) out.push_back(s.instance[0]);
  return out;
}

class InstancesTest : public ::testing::Test {
 protected:
  // For tests that need only the labels; those that look at ports or TXT strings call
  // instances_.Take themselves.
  std::vector<std::string> Take(const Packet& p) {
    return Labels(instances_.Take(Parsed(p), now_));
  }
  Instances instances_{dns::NameFromDotted(kType)};
  Clock::time_point now_{seconds(1000)};
};

TEST_F(InstancesTest, ReportsAnInstanceOnceWithItsRecords) {
  auto found = instances_.Take(Parsed(Announce("Office")), now_);
  ASSERT_EQ(found.size(), 1u);
  Info info = ToInfo(found[0]);
  EXPECT_EQ(info.printer_type, "IPP");
  EXPECT_EQ(info.printer_uri, "host.local.");
  EXPECT_EQ(info.printer_name, "Office");
  EXPECT_EQ(info.port, 631);
  EXPECT_EQ(info.additional_info,
            (std::vector<std::string>{"rp=ipp/print", "ty=Office"}));
  // Repeats, and the same printer answering over the other family with
  // other letter case, are the same instance.
  EXPECT_EQ(Take(Announce("Office")), std::vector<std::string>{});
  // Passes only if the key of a reported instance ignores ASCII case.
  EXPECT_EQ(Take(Announce("OFFICE")), std::vector<std::string>{});
}

TEST_F(InstancesTest, NeedsSrvAndAnAddressInOneMessage) {
  EXPECT_EQ(Take(Announce("Office", 120, true, false)),
            std::vector<std::string>{});
  // Would complete the instance if the SRV record of the previous message were remembered.
  Packet address_only;
  address_only.A("host.local", {192, 0, 2, 1}, 120);
  EXPECT_EQ(Take(address_only), std::vector<std::string>{});
  // An address of another host does not count.
  Packet other;
  other.Srv("Office._ipp._tcp.local", "host.local", 631, 120);
  other.A("elsewhere.local", {192, 0, 2, 9}, 120);
  EXPECT_EQ(Take(other), std::vector<std::string>{});
  // SRV and address without PTR, in any section.
  Packet srv_only;
  srv_only.InSection(Packet::kAuthority);
  // The target differs from the address record's owner in case only, and must still match it. The
  // three messages before reported nothing, so this one is a first report.
  srv_only.Srv("Office._ipp._tcp.local", "HOST.local", 631, 120);
  srv_only.Aaaa("host.local", 120);
  auto found = instances_.Take(Parsed(srv_only), now_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(ToInfo(found[0]).additional_info);  // no TXT in the message
}

TEST_F(InstancesTest, IgnoresOtherServiceTypes) {
  // The address of the target is included, so that only the service type can keep these instances
  // out.
  Packet p;
  p.Ptr("_ipps._tcp.local", "Secure._ipps._tcp.local", 120);
  p.Srv("Secure._ipps._tcp.local", "host.local", 631, 120);
  p.Srv("a.b._ipp._tcp.local", "host.local", 631, 120);  // two labels deep
  p.A("host.local", {192, 0, 2, 1}, 120);
  EXPECT_EQ(Take(p), std::vector<std::string>{});
}

TEST_F(InstancesTest, ForgetsOnGoodbyeAndReportsAgain) {
  EXPECT_EQ(Take(Announce("Office")), std::vector<std::string>{"Office"});
  // This message also holds an SRV record and an address, yet TTL 0 must withdraw the instance and
  // not report it anew.
  EXPECT_EQ(Take(Announce("Office", 0)), std::vector<std::string>{});
  EXPECT_EQ(instances_.reported_count(), 0u);
  EXPECT_EQ(Take(Announce("Office")), std::vector<std::string>{"Office"});
  // A goodbye of the PTR alone also withdraws it.
  Packet bye;
  bye.Ptr(kType, "Office._ipp._tcp.local", 0);
  EXPECT_EQ(Take(bye), std::vector<std::string>{});
  EXPECT_EQ(Take(Announce("Office")), std::vector<std::string>{"Office"});
}

TEST_F(InstancesTest, ForgetsExpiredInstancesAndRefreshesLiveOnes) {
  EXPECT_EQ(Take(Announce("Office", 10)), std::vector<std::string>{"Office"});
  EXPECT_EQ(instances_.NextExpiry(), now_ + seconds(10));
  // The repeat arrives at 1008 s with TTL 10, which moves the expiry from 1010 s to 1018 s without
  // a second report.
  now_ += seconds(8);
  EXPECT_EQ(Take(Announce("Office", 10)), std::vector<std::string>{});
  instances_.Expire(now_ + seconds(9));  // refreshed: lives to +18
  EXPECT_EQ(instances_.reported_count(), 1u);
  // An instance is gone at the very moment of its expiry, here 1018 s, not just after it.
  instances_.Expire(now_ + seconds(10));
  EXPECT_EQ(instances_.reported_count(), 0u);
  now_ += seconds(10);
  EXPECT_EQ(Take(Announce("Office", 10)), std::vector<std::string>{"Office"});
}

TEST_F(InstancesTest, ReportsSeveralInstancesOfOneMessageInOrder) {
  Packet p;
  p.Ptr(kType, "B._ipp._tcp.local", 120);
  p.Ptr(kType, "A._ipp._tcp.local", 120);
  // The SRV records come in the opposite order to the PTR records, so the expected B, A shows that
  // an instance's first record of either kind sets its place.
  p.Srv("A._ipp._tcp.local", "a.local", 631, 120);
  p.Srv("B._ipp._tcp.local", "b.local", 8631, 120);
  p.A("a.local", {192, 0, 2, 1}, 120);
  p.Aaaa("b.local", 120);
  EXPECT_EQ(Take(p), (std::vector<std::string>{"B", "A"}));
}

TEST(ToInfoTest, NamesLoseTheirBackslashesOnly) {
  struct Case {
    std::string label, name;
  };
  // The presentation form writes bytes outside ASCII as a backslash and three decimal digits: 0xc3
  // 0xbc becomes \195\188, and without the backslashes 195188. A backslash in the label is itself
  // escaped by another, and both are removed.
  const Case cases[] = {
      {"Drucker 2. OG (Flur)", "Drucker 2. OG (Flur)"},
      {"B\xc3\xbcro", "B195188ro"},
      {"back\\slash", "backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Service s{{c.label, "_ipp", "_tcp", "local"}, {"h", "local"}, 0, {}};
    Info info = ToInfo(s);
    EXPECT_EQ(info.printer_name, c.name);
    EXPECT_EQ(info.port, 0);  // present also when 0
  }
  Service s{{"x", "_ipp", "_tcp", "local"},
            {"my host", "local"},
            1,
            std::vector<std::string>{"a=\"b\"", "c=\xff"}};
  Info info = ToInfo(s);
  EXPECT_EQ(info.printer_uri, "my\\ host.local.");
  EXPECT_EQ(info.additional_info,
            (std::vector<std::string>{"a=\\\"b\\\"", "c=\\255"}));
}

TEST(QueryScheduleTest, StartsAtOnceThenFourSecondsThenGrowsToAMinute) {
  struct Case {
    double uniform;
    std::vector<int> gaps_ms;  // the gaps after the first query
  };
  // After the fixed 4 s each gap is the previous one times 1.5 + uniform, capped at 60 s. With
  // 0.0, 30375 ms grows to 45562.5 and then hits the cap; with 1.0, the open end of the range, 25
  // s would become 62.5 s and is cut to 60 s.
  const Case cases[] = {
      {0.0, {4000, 6000, 9000, 13500, 20250, 30375, 45562, 60000, 60000}},
      {1.0, {4000, 10000, 25000, 60000, 60000}},
      {0.5, {4000, 8000, 16000, 32000, 60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uniform);
    Clock::time_point start{seconds(50)};
    QuerySchedule schedule(start, [&c] { return c.uniform; });
    EXPECT_EQ(schedule.next(), start);
    for (int gap : c.gaps_ms) {
      Clock::time_point before = schedule.next();
      schedule.Advance();
      // The cast drops fractions, which is why 45562.5 ms is expected as 45562.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          schedule.next() - before);
      EXPECT_EQ(ms.count(), gap);
    }
  }
}

}  // namespace
}  // namespace brantel::printer::mdns
