#include "scale/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantel::scale {
namespace {

std::string Show(std::optional<std::string_view> packet) {
  return packet ? "[" + std::string(*packet) + "]" : "<none>";
}

// Data and delimiters that exercise every kind of character: a byte, a
// UTF-8 sequence, the replacement character and no code point.
struct Framing {
  std::string data;
  int64_t start, end;
};
const Framing kFramings[] = {
    {"ST,GS, 12\r\nST,GS, 34\r\n", 13, 13},
    {"A\r\nB\r\n", 13, 10},
    {"noise\x02+00120\x03tail", 2, 3},
    {"x\u00b012\u00a3y\u00b0", 0xB0, 0xA3},
    {"\xc2\xb0"
     "12\xa3\xc2\xa3",
     0xB0, 0xA3},
    {"\U0001F600ok\U0001F600", 0x1F600, 0x1F600},
    {"a\xff"
     "12\xfe"
     "z",
     65533, 65533},
    {"a\ufffd"
     "12\xc3\xa9\xc3",
     65533, 65533},
    {"\xe2\x82\xac\r\xe2\x82\r", 13, 65533},
    // A sequence cut off between pieces is no start until it is whole.
    {"ab\xf0\x9f\x98\x80\xff"
     "12\xed\x9f\xbf\xff",
     65533, 65533},
    {"\r12\r", -13, 13},
    {"no start at all", 2, 13},
};

// Appends `data` in pieces cut at `cuts`; after each piece the packet must
// be what FindPacket finds in all data so far (the search the finder
// replaces). Returns the last packet.
std::string Fed(const Framing& f, const std::vector<size_t>& cuts,
                bool keep_all) {
  PacketFinder finder(f.start, f.end, keep_all, 1 << 20);
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(f.data.size());
  for (size_t cut : ends) {
    finder.Append(std::string_view(f.data).substr(at, cut - at));
    at = cut;
    std::string want = Show(
        FindPacket(std::string_view(f.data).substr(0, at), f.start, f.end));
    std::string got = Show(finder.packet());
    // Without keep_all the finder stops at its first packet.
    if (!keep_all && got != "<none>") return got;
    EXPECT_EQ(got, want) << "after " << at << " bytes";
  }
  return Show(finder.packet());
}

TEST(PacketFinder, FindsWhatFindPacketFindsHoweverTheDataIsSplit) {
  for (const Framing& f : kFramings) {
    SCOPED_TRACE(f.data);
    const std::string want = Show(FindPacket(f.data, f.start, f.end));
    EXPECT_EQ(Fed(f, {}, true), want);
    EXPECT_EQ(Fed(f, {}, false), want);
    std::vector<size_t> every;
    for (size_t i = 1; i < f.data.size(); ++i) {
      every.push_back(i);
      for (bool keep_all : {true, false}) {
        Fed(f, {i}, keep_all);
        for (size_t j = i + 1; j < f.data.size(); ++j) {
          Fed(f, {i, j}, keep_all);
        }
      }
    }
    Fed(f, every, true);
    Fed(f, every, false);
  }
}

TEST(PacketFinder, KeepsOnlyWhatCanStillBelongToThePacket) {
  PacketFinder finder(2, 3, false, 1 << 20);
  finder.Append("noise before");
  EXPECT_EQ(finder.data(), "");
  finder.Append("more\x02+001");
  EXPECT_EQ(finder.data(), "\x02+001");
  finder.Append("20\x03 after");
  EXPECT_EQ(Show(finder.packet()), "[+00120]");
  finder.Append("never kept");
  EXPECT_EQ(finder.data(), "\x02+00120\x03 after");

  // A start character split across pieces is kept whole.
  PacketFinder split(0xB0, 13, false, 1 << 20);
  split.Append("abc\xc2");
  EXPECT_EQ(split.data(), "\xc2");
  split.Append(
      "\xb0"
      "12\r");
  EXPECT_EQ(Show(split.packet()), "[12]");

  // With keep_all nothing is dropped, also after the packet.
  PacketFinder all(2, 3, true, 4);
  all.Append("noise\x02+0012345");
  all.Append("\x03 after");
  EXPECT_EQ(Show(all.packet()), "[+0012345]");
  EXPECT_EQ(all.data(), "noise\x02+0012345\x03 after");
}

TEST(PacketFinder, GivesUpAPacketThatOutgrowsTheBound) {
  struct Case {
    std::string name;
    int64_t start, end;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      // The next start character opens the packet.
      {"separate delimiters",
       2,
       3,
       {"\x02"
        "0123456789",
        "\x02"
        "12\x03"},
       "[12]"},
      {"long noise, then a line",
       13,
       13,
       {"\r0123456789abcdef", "0123456789", "\r  1234\r"},
       "[  1234]"},
      // Within the bound the long packet stands.
      {"just within",
       2,
       3,
       {"\x02"
        "01234567",
        "\x03"},
       "[01234567]"},
      {"one byte over",
       2,
       3,
       {"\x02"
        "012345678",
        "\x03"},
       "<none>"},
      {"starts within the given-up packet",
       2,
       3,
       {"\x02"
        "01\x02"
        "3456789",
        "ab\x03"},
       "[3456789ab]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFinder finder(c.start, c.end, false, 8);
    for (const std::string& piece : c.pieces) {
      finder.Append(piece);
      EXPECT_LE(finder.data().size(), 8 + 1 + piece.size());
    }
    EXPECT_EQ(Show(finder.packet()), c.want);
  }
}

TEST(PacketFinder, NoiseWithoutEndKeepsItsMemoryBounded) {
  PacketFinder finder(13, 13, false, 64 * 1024);
  std::string noise(4096, 'x');
  finder.Append("\r");
  for (int i = 0; i < 1000; ++i) {
    finder.Append(noise);
    ASSERT_LE(finder.data().size(), 64 * 1024 + 1 + noise.size());
  }
  EXPECT_FALSE(finder.packet());
}

}  // namespace
}  // namespace brantel::scale
