/*
 * Checks the parser, the query builder, the escaping and the name comparison. Well-formed messages
 * mostly come from Packet, while faulty ones are written as raw bytes, since Packet keeps lengths
 * and counts consistent. Fault reduces a parse to its fault text, so a test can tell which check
 * refused the packet and not merely that one did. The expected texts therefore depend on the order
 * of the parser's checks.
 */
#include "printer/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printer/dns_fakes.h"

namespace brantel::printer::dns {
namespace {

using testutil::Packet;

// The fault of a packet the parser refuses; "(parsed)" when it reads it.
std::string Fault(const std::vector<uint8_t>& packet) {
  Result<Message> msg = Parse(packet);
  // The marker for success matches none of the expected faults, so a packet read by mistake shows
  // up as a plain mismatch.
  return msg ? "(parsed)" : msg.error().message();
}

TEST(DnsParse, ReadsEveryRecordKindInEverySection) {
  Packet p(0x8400);
  // The question must be stepped over: it adds nothing to the six records expected below.
  p.Question("_ipp._tcp.local", kTypePtr);
  p.Ptr("_ipp._tcp.local", "Office._ipp._tcp.local", 4500);
  p.InSection(Packet::kAuthority);
  p.Srv("Office._ipp._tcp.local", "office-host.local", 631, 120);
  p.InSection(Packet::kAdditional);
  // The empty string in the middle must survive as an element of its own and not end the list.
  p.Txt("Office._ipp._tcp.local", {"rp=ipp/print", "", "ty=Office"}, 4500);
  p.A("office-host.local", {192, 0, 2, 7}, 120);
  p.Aaaa("office-host.local", 120);
  // The parser has no case for this type, so it must skip the three bytes by the data length and
  // still keep the record.
  p.Other("office-host.local", 47 /* NSEC */, {1, 2, 3});

  auto msg = Parse(p.bytes());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_TRUE(msg->IsResponse());
  ASSERT_EQ(msg->records.size(), 6u);
  const std::vector<Record>& r = msg->records;
  EXPECT_EQ(r[0].type, kTypePtr);
  EXPECT_EQ(PresentName(r[0].owner), "_ipp._tcp.local.");
  EXPECT_EQ(PresentName(r[0].target), "Office._ipp._tcp.local.");
  EXPECT_EQ(r[0].ttl, 4500u);
  EXPECT_EQ(r[1].type, kTypeSrv);
  EXPECT_EQ(r[1].port, 631);
  EXPECT_EQ(PresentName(r[1].target), "office-host.local.");
  EXPECT_EQ(r[1].rclass, kClassIn);  // the cache-flush bit is dropped
  EXPECT_EQ(r[2].texts,
            (std::vector<std::string>{"rp=ipp/print", "", "ty=Office"}));
  EXPECT_EQ(r[3].address, (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(r[4].address.size(), 16u);
  EXPECT_EQ(r[5].type, 47);
}

TEST(DnsParse, FollowsCompressionPointers) {
  Packet p(0x8400);
  // The first record follows the 12-byte header, so `service` is 12. It fits the pointer's low
  // byte, and 0xc0 can stand alone as the high one.
  size_t service = p.Ptr("_ipp._tcp.local", "Office._ipp._tcp.local", 10);
  // "Desk" + pointer to "_ipp._tcp.local" written in the first record.
  p.RawRecord({4, 'D', 'e', 's', 'k', 0xc0, static_cast<uint8_t>(service)},
              kTypeTxt, 10, {3, 'a', '=', 'b'});
  auto msg = Parse(p.bytes());
  ASSERT_TRUE(msg);
  EXPECT_EQ(PresentName(msg->records[1].owner), "Desk._ipp._tcp.local.");
}

TEST(DnsParse, DropsMalformedPacketsWhole) {
  // A response header with one question (for the faults of names) or one
  // answer, followed by each body.
  const std::vector<uint8_t> kQuestion = {0, 0, 0x84, 0, 0, 1,
                                          0, 0, 0,    0, 0, 0};
  const std::vector<uint8_t> kAnswer = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* fault;
  };
  // Five labels of 64 wire bytes each. The limit is passed at the fourth, so the parser stops
  // before it reaches the closing zero.
  std::vector<uint8_t> long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  // Each body starts at offset 12, so c0 0c points to itself. The forward pointer to 40 also lies
  // past the packet's end, but the order of offsets is checked first. In the last case the name
  // takes 4 bytes where the data length says 1; the bytes exist in the packet, so only the final
  // length comparison notices.
  const Case cases[] = {
      {"empty body", {}, "truncated name"},
      {"label past the end", {5, 'a', 'b'}, "truncated name"},
      {"pointer to itself",
       {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       "compression loop"},
      {"pointer forward",
       {0xc0, 40, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       "compression loop"},
      {"pointer cut short", {0xc0}, "truncated name"},
      {"reserved label type", {0x40, 0}, "bad label type"},
      {"name over 255 bytes", long_name, "name too long"},
      {"no record fields", {0}, "truncated record"},
      {"data past the end",
       {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4},
       "truncated record"},
      {"A of 3 bytes",
       {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3},
       "bad address length"},
      {"text past its record",
       {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'},
       "truncated text"},
      {"SRV shorter than its fields",
       {0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0},
       "truncated record"},
      {"PTR name longer than its data",
       {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 1, 2, 'a', 'b', 0},
       "record data length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected fault picks the header. Under the answer header, a body of fewer than 11 bytes
    // fails the check of the record count with "truncated record", before its name is read; a
    // question has no such check.
    bool name_fault =
        std::string_view(c.fault).find("name") != std::string_view::npos ||
        std::string_view(c.fault).find("compression") !=
            std::string_view::npos ||
        std::string_view(c.fault) == "bad label type";
    std::vector<uint8_t> packet = name_fault ? kQuestion : kAnswer;
    packet.insert(packet.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(Fault(packet), c.fault);
  }
  // The identifier fits in these three bytes, but the flags are cut in half.
  EXPECT_EQ(Fault(std::vector<uint8_t>{0, 0, 0x84}), "truncated header");
}

TEST(DnsParse, RefusesCountsThePacketCannotHold) {
  // No questions and three counts of 65535, together 196605 records, with no byte after the
  // header. The parser must refuse this before it reserves room for them.
  std::vector<uint8_t> packet = {0,    0,    0x84, 0,    0,    0,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Fault(packet), "truncated record");
}

TEST(DnsParse, BoundsTheJumpsOfAPointerChain) {
  // Question i is "a" and a pointer to question i-1; the first is the
  // root. The answer's owner points to the last question, so reading it
  // takes one jump more than there are links.
  auto chain = [](int links) {
    std::vector<uint8_t> packet = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // One more than `links`, for the root question that starts the chain. The sum fits the count's
    // low byte for the lengths used here.
    packet[5] = static_cast<uint8_t>(links + 1);
    size_t prev = packet.size();
    packet.insert(packet.end(), {0, 0, 1, 0, 1});
    for (int i = 0; i < links; ++i) {
      size_t here = packet.size();
      // A link takes 8 bytes and the first one starts at 17, so the 31st starts at 257. That is
      // why the pointer's high byte needs bits of `prev` too.
      packet.insert(packet.end(),
                    {1, 'a', static_cast<uint8_t>(0xc0 | prev >> 8),
                     static_cast<uint8_t>(prev), 0, 1, 0, 1});
      prev = here;
    }
    // Type 99 has no case in the parser and the data is empty, so the owner's name is what this
    // record tests.
    packet.insert(packet.end(),
                  {static_cast<uint8_t>(0xc0 | prev >> 8),
                   static_cast<uint8_t>(prev), 0, 99, 0, 1, 0, 0, 0, 0, 0, 0});
    return packet;
  };
  // 31 links take 32 jumps from the answer, exactly the limit, and give 31 labels. With 32 links
  // the last question still needs just 32 jumps, so the fault below comes from the answer's 33rd.
  auto msg = Parse(chain(kMaxJumps - 1));
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->records[0].owner.size(), size_t{kMaxJumps - 1});
  EXPECT_EQ(Fault(chain(kMaxJumps)), "too many compression pointers");
}

TEST(DnsQuery, IsOneQuestionWithoutRecursionDesired) {
  std::vector<uint8_t> q =
      BuildQuery(NameFromDotted("_ipp._tcp.local."), kTypePtr);
  const std::vector<uint8_t> want = {
      0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // id 0, no flags,
                                           // one question
      4, '_', 'i', 'p', 'p', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l',
      0, 0, 12, 0, 1};
  EXPECT_EQ(q, want);
  // The parser must accept the query as well; its question is skipped and leaves no records.
  auto msg = Parse(q);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->IsResponse());
}

TEST(DnsPresentation, EscapesLabelsAndTexts) {
  struct Case {
    std::string raw, label, text;
  };
  // Bytes of a UTF-8 character are escaped one by one: c3 bc becomes \195\188. The last raw string
  // is given its length, because its first byte is zero and would otherwise end it.
  const Case cases[] = {
      {"Office", "Office", "Office"},
      {"Drucker 2. OG (Flur)", "Drucker\\ 2\\.\\ OG\\ \\(Flur\\)",
       "Drucker 2. OG (Flur)"},
      {"B\xc3\xbcro", "B\\195\\188ro", "B\\195\\188ro"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"@;'[]", "\\@\\;\\'[]", "@;'[]"},
      {std::string("\x00\x1f\x7f", 3), "\\000\\031\\127", "\\000\\031\\127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(PresentLabel(c.raw), c.label);
    EXPECT_EQ(PresentText(c.raw), c.text);
  }
  EXPECT_EQ(PresentName({}), ".");
  // The dot inside the label is escaped, the dots between labels are not, so the two can be told
  // apart.
  EXPECT_EQ(PresentName({"a.b", "local"}), "a\\.b.local.");
}

TEST(DnsNames, CompareWithoutAsciiCase) {
  Name service = NameFromDotted("_ipp._tcp.local");
  // The trailing dot in one of the two must make no difference either.
  EXPECT_TRUE(NameEquals(NameFromDotted("_IPP._TCP.Local."), service));
  EXPECT_FALSE(NameEquals(NameFromDotted("_ipps._tcp.local"), service));
  EXPECT_TRUE(NameEndsWith(NameFromDotted("X._ipp._tcp.LOCAL"), service));
  EXPECT_FALSE(NameEndsWith(NameFromDotted("X._ipps._tcp.local"), service));
  // A name shorter than the suffix, even though its one label equals the suffix's last.
  EXPECT_FALSE(NameEndsWith(NameFromDotted("local"), service));
  // Bytes outside ASCII are compared exactly.
  EXPECT_FALSE(NameEquals({"\xc3\x9c"}, {"\xc3\xbc"}));
}

}  // namespace
}  // namespace brantel::printer::dns
