/*
 * Checks the frames of FrameChannel byte by byte through in-memory readers and writers. The read
 * tests feed hand-built frames and look at the decoded record, the error and the number of bytes
 * consumed. The post tests look at the list of writes, since the way a frame is split into writes
 * is part of what they check. The last test uses latches to hold a write open while another thread
 * calls Stop.
 */
#include "host/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/stream_fakes.h"
#include "testing/latch.h"

namespace brantel::host {
namespace {

// Fails with a fixed message, so that a test can tell the writer's own error from one made by the
// channel.
class FailingWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t>) override {
    return Fail("write |1: broken pipe");
  }
};

// The command starts as "untouched", which shows whether decoding reached the record.
// Channel::Read needs both kJsonName and DescribeJson.
struct Command {
  static constexpr const char* kJsonName = "Command";
  std::string command = "untouched";
  std::string request_data;
  void DescribeJson(json::FieldSet& f) {
    f.String("command", &command);
    f.Raw("requestData", &request_data);
  }
};

// Encodes as {"text":"..."}, which adds 11 bytes to the text: 9 before it and 2 after. The size
// sums in the tests below rely on this.
struct Text {
  std::string text;
  void WriteJson(json::Writer& w) const {
    w.BeginObject();
    w.Key("text");
    w.String(text);
    w.EndObject();
  }
};

// Lowest byte first, as the channel does by default: 300000 is 0x000493E0 and gives E0 93 04 00.
std::string Header(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

TEST(ReadFrame, FrameEdgeCases) {
  const std::string object = R"({"command":"ping"})";  // 18 bytes
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;  // empty: success
    std::string want_command;
    size_t want_consumed;
  };
  // The consumed count includes the 4 header bytes. Length 100 takes the 18-byte object and 82
  // bytes of filler, 104 in all, and leaves "next frame" unread; the filler after the value does
  // no harm. Length 10 cuts the object after {"command", inside its value. With length 0 the
  // object behind the header is not read at all.
  const Case cases[] = {
      {"length 0", Header(0) + object, "", "untouched", 4},
      {"header cut after 2 bytes", std::string("\x10\x00", 2), "unexpected EOF",
       "untouched", 2},
      {"length 100 with trailing bytes",
       Header(100) + object + std::string(82, '\xff') + "next frame", "",
       "ping", 104},
      {"length 10 holding a longer object", Header(10) + object,
       "unexpected EOF", "untouched", 14},
      {"body ends early but holds a whole value", Header(100) + object, "",
       "ping", 4 + object.size()},
      {"body of white space", Header(3) + "   ", "EOF", "untouched", 7},
      {"body missing", Header(5), "EOF", "untouched", 4},
      {"length far beyond the input", Header(0xFFFFFFFF) + object, "", "ping",
       4 + object.size()},
      {"malformed body", Header(5) + "nope!",
       "invalid character 'o' in literal null (expecting 'u')", "untouched", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(c.input, 7);
    StringWriter unused;
    FrameChannel channel(reader, unused);
    Command command;
    auto status = channel.Read(&command);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.want_error);
      // The text can be "EOF" here too, when a body holds no value. The kind must still differ
      // from the end of input before a frame, on which the caller ends without a reply.
      EXPECT_FALSE(status.error().Is(Error::Kind::kEndOfInput));
    }
    EXPECT_EQ(command.command, c.want_command);
    EXPECT_EQ(reader.consumed(), c.want_consumed);
  }
}

TEST(ReadFrame, EndOfInputBeforeAFrameIsItsOwnKind) {
  StringReader reader("");
  StringWriter unused;
  FrameChannel channel(reader, unused);
  Command command;
  auto status = channel.Read(&command);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(Error::Kind::kEndOfInput));
}

// Little-endian 10 00 00 00 is 16; big-endian 00 00 01 02 is 1 * 256 + 2 = 258. The strings are
// given their length because the literals contain zero bytes.
TEST(ReadHeader, ByteOrder) {
  StringWriter unused;
  StringReader little(std::string("\x10\x00\x00\x00", 4));
  EXPECT_EQ(FrameChannel(little, unused).ReadHeader().value(), 16u);
  StringReader big(std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(
      FrameChannel(big, unused, ByteOrder::kBigEndian).ReadHeader().value(),
      258u);
}

// A reply up to 64 KiB is one write, header and body together; a larger
// one is its header, then its body, not copied.
TEST(PostFrame, SmallReplyIsOneWriteLargeOneHeaderAndBody) {
  StringReader no_input("");
  StringWriter writer;
  FrameChannel channel(no_input, writer);
  // Exactly at the limit for a single write, which is inclusive.
  Text small{std::string(65536 - 11, 's')};  // {"text":"..."} is 65536
  ASSERT_TRUE(channel.Post(small));
  auto writes = writer.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].substr(0, 13), Header(65536) + "{\"text\":\"");
  EXPECT_EQ(writes[0].size(), 4u + 65536);

  Text big{std::string(300000 - 11, 'x')};  // {"text":"..."} is 300000
  ASSERT_TRUE(channel.Post(big));
  writes = writer.Writes();
  // The writer keeps the small frame's write, so the large frame's header and body are numbers 1
  // and 2.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], Header(300000));
  EXPECT_EQ(writes[2].size(), 300000u);
  EXPECT_EQ(writes[2].substr(0, 9), "{\"text\":\"");
}

TEST(PostFrame, ConcurrentPostsNeverInterleave) {
  StringReader no_input("");
  StringWriter writer;
  FrameChannel channel(no_input, writer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Texts run from 10 to 909 characters, far below the single-write limit, so 1600 posts
        // must give 1600 writes.
        ASSERT_TRUE(channel.Post(Text{std::string(10 + t * 100 + i, 'a' + t)}));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each frame is one write of its own: its header, then its body, with
  // the body's length and one thread's letter throughout.
  auto writes = writer.Writes();
  ASSERT_EQ(writes.size(), 8u * 200);
  for (size_t i = 0; i < writes.size(); ++i) {
    ASSERT_GT(writes[i].size(), 4u);
    // Two length bytes are enough, as the largest body here is 920 bytes.
    uint32_t n = static_cast<uint8_t>(writes[i][0]) |
                 static_cast<uint8_t>(writes[i][1]) << 8;
    ASSERT_EQ(n, writes[i].size() - 4) << "frame " << i;
    // Skips the 4 header bytes and the 9 bytes of {"text":" before the text.
    std::string_view text = std::string_view(writes[i]).substr(13);
    text.remove_suffix(2);  // "}
    ASSERT_EQ(text.find_first_not_of(text[0]), std::string_view::npos)
        << "frame " << i;
  }
}

TEST(PostFrame, WriteFailureIsReturned) {
  StringReader no_input("");
  FailingWriter writer;
  FrameChannel channel(no_input, writer);
  auto status = channel.Post(Text{"x"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "write |1: broken pipe");
}

// Holds the first write until released.
class HeldWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (writes_++ == 0) {
      write_started_.count_down();
      release_.wait();
    }
    return inner_.Write(data);
  }
  StringWriter inner_;
  testing::Latch write_started_{1};
  testing::Latch release_{1};

 private:
  std::atomic<int> writes_ = 0;
};

TEST(PostFrame, StoppingWaitsForTheFrameBeingWrittenAndStartsNoOther) {
  StringReader no_input("");
  HeldWriter writer;
  FrameChannel channel(no_input, writer);
  Status posted;
  std::thread poster([&] { posted = channel.PostJson(R"({"a":1})"); });
  // From here on the poster is inside Write and holds the channel's lock, so Stop has to wait for
  // it.
  writer.write_started_.wait();

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    channel.Stop();
    stopped = true;
  });
  // Gives a Stop that does not wait the time to return. A slow machine cannot make the check below
  // fail, since the write is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());  // the frame is still being written
  // Must come before the joins: the poster waits for this latch and the stopper for the poster's
  // lock.
  writer.release_.count_down();
  poster.join();
  stopper.join();
  ASSERT_TRUE(posted);
  EXPECT_EQ(writer.inner_.Text(), Header(7) + R"({"a":1})");

  // Nothing after the stop: not even a header.
  Status late = channel.PostJson("{}");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(Error::Kind::kInterrupted));
  EXPECT_EQ(writer.inner_.Text(), Header(7) + R"({"a":1})");
}

}  // namespace
}  // namespace brantel::host
