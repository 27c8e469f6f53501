/*
 * Checks the exact text of log records and how they reach a sink. The format tests call the
 * formatting functions directly with fixed times. The LogTest cases go through the process-wide
 * logger instead: they install a fake ByteWriter and a constant clock with Init, log, and compare
 * what the fake took. One fake keeps its writes apart and notices overlapping calls, the other
 * runs out of room like a full disk. Since the logger is shared state, the fixture uninstalls the
 * sink after each case.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantel::log {
namespace {

// The single-digit fields and the 45 ms show the zero padding, and 2 * 3600 seconds prints as
// +02:00. kTimeText spells out this same time, so the two must change together.
constexpr LocalTime kTime{2024, 5, 1, 9, 3, 7, 45, 2 * 3600};
constexpr char kTimeText[] = "time=2024-05-01T09:03:07.045+02:00";

TEST(LogFormat, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The raw strings hold backslashes as written, so \n in a wanted text is two characters. The
  // value with a NUL passes its length, because a plain literal would end at the zero byte. The
  // no-break space row splits its literal since b is a hex digit and would join the \xA0 escape.
  const Case cases[] = {
      {"GetWeight", "GetWeight"},
      {"Parsing Command", R"("Parsing Command")"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {R"(say"hi")", R"("say\"hi\"")"},
      // A backslash alone stays bare; inside quotes it is doubled.
      {R"(C:\dir\brantel.exe)", R"(C:\dir\brantel.exe)"},
      {R"(C:\Program Files)", R"("C:\\Program Files")"},
      {"{\"a\":[1,2]}<&>", R"("{\"a\":[1,2]}<&>")"},
      {"{a:[1,2]}<&>!?#%", "{a:[1,2]}<&>!?#%"},
      {"line\nnext", R"("line\nnext")"},
      {"a\tb\rc", R"("a\tb\rc")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      // Printable non-ASCII is kept as it is.
      {"Grüße", "Grüße"},
      {"日本語", "日本語"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      // Spaces other than U+0020 and other non-printing characters.
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xC2\x85", R"("\u0085")"},              // next line, a control
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"x\xE2\x80\x8B", R"("x\u200b")"},        // zero width space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter
      // U+FFFD itself is printable but still makes the value quoted.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Bytes that are not UTF-8 are written one by one.
      {"\xFF", R"("\xff")"},
      {"ok\xC3", R"("ok\xc3")"},
      {"\xC3\x28", R"("\xc3(")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // an overlong '/'
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendValue(&out, c.value);
    EXPECT_EQ(out, c.want);
    // Quoting adds characters, so the wanted text equals the value just when it is written bare.
    // That gives the expected answer without another column.
    EXPECT_EQ(NeedsQuoting(c.value), c.want != c.value);
  }
}

TEST(LogFormat, LongValuesAreCutWithTheirFullLength) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // The euro sign takes three bytes. After 1022 letters it fills bytes 1022 to 1024, so the cut at
  // 1024 falls inside it and backs off to 1022. After 1021 letters it ends at byte 1023 and is
  // kept. The marker gives the uncut size: 1022 + 3 + 4 = 1029.
  const Case cases[] = {
      {"exactly the limit", std::string(1024, 'a'), std::string(1024, 'a')},
      {"one byte over", std::string(1025, 'a'),
       "\"" + std::string(1024, 'a') + "... [cut: 1025 bytes]\""},
      {"64 MiB", std::string(64 << 20, 'x'),
       "\"" + std::string(1024, 'x') + "... [cut: 67108864 bytes]\""},
      // A character across the limit is left out whole.
      {"character across the limit",
       std::string(1022, 'a') + "\xE2\x82\xAC" + "tail",
       "\"" + std::string(1022, 'a') + "... [cut: 1029 bytes]\""},
      {"character ending at the limit",
       std::string(1021, 'a') + "\xE2\x82\xAC" + "tail",
       "\"" + std::string(1021, 'a') + "\xE2\x82\xAC... [cut: 1028 bytes]\""},
      // Escapes stay within the kept part, so the line stays one line.
      {"line feeds", std::string(2000, '\n'),
       "\"" +
           [] {
             std::string e;
             // The limit counts bytes before escaping: 1024 line feeds are kept and come out as
             // 2048 characters.
             for (int i = 0; i < 1024; ++i) e += "\\n";
             return e;
           }() +
           "... [cut: 2000 bytes]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendValue(&out, c.value);
    EXPECT_EQ(out, c.want);
  }

  // Message and attribute values alike; keys are ours and short.
  std::string record =
      FormatRecord(kTime, Level::kError, std::string(3000, 'm'),
                   std::vector<Attr>{{"command", std::string(5000, 'c')}});
  EXPECT_EQ(record, std::string(kTimeText) + " level=ERROR msg=\"" +
                        std::string(1024, 'm') +
                        "... [cut: 3000 bytes]\" command=\"" +
                        std::string(1024, 'c') + "... [cut: 5000 bytes]\"\n");
  // The first line feed must also be the last byte, which shows that the record is one line.
  EXPECT_EQ(record.find('\n'), record.size() - 1);
}

// Keys go through the same quoting as values, so the key with a space is quoted, and an empty
// value or message is written as "". Without attributes no space is left before the line feed.
TEST(LogFormat, RecordHasTimeLevelMessageAndAttributesInOrder) {
  const Attr attrs[] = {
      {"command", "GetWeight"}, {"error", "open port: busy"}, {"odd key", ""}};
  EXPECT_EQ(FormatRecord(kTime, Level::kInfo, "Parsing Command", attrs),
            std::string(kTimeText) +
                " level=INFO msg=\"Parsing Command\" command=GetWeight "
                "error=\"open port: busy\" \"odd key\"=\"\"\n");
  EXPECT_EQ(FormatRecord(kTime, Level::kWarn, "x", {}),
            std::string(kTimeText) + " level=WARN msg=x\n");
  EXPECT_EQ(FormatRecord(kTime, Level::kError, "", {}),
            std::string(kTimeText) + " level=ERROR msg=\"\"\n");
}

TEST(LogFormat, TimeIsRfc3339WithMillisecondsAndZone) {
  struct Case {
    LocalTime time;
    std::string want;
  };
  // An offset of 4812 seconds is 80 whole minutes, hence +01:20. For -25 the division gives 0
  // minutes, so the sign is plus, yet the zone is not Z because the offset itself is not 0. The
  // year's width of four counts the minus sign, so -7 becomes -007, while 12345 is wider and stays
  // whole.
  const Case cases[] = {
      {{2024, 5, 1, 9, 3, 7, 45, 0}, "2024-05-01T09:03:07.045Z"},
      {{2024, 12, 31, 23, 59, 59, 999, 3600}, "2024-12-31T23:59:59.999+01:00"},
      {{2024, 1, 2, 3, 4, 5, 0, -5 * 3600}, "2024-01-02T03:04:05.000-05:00"},
      {{2024, 1, 2, 3, 4, 5, 6, -(3 * 3600 + 30 * 60)},
       "2024-01-02T03:04:05.006-03:30"},
      {{2024, 1, 2, 3, 4, 5, 6, 5 * 3600 + 45 * 60},
       "2024-01-02T03:04:05.006+05:45"},
      {{2024, 1, 2, 3, 4, 5, 6, 14 * 3600}, "2024-01-02T03:04:05.006+14:00"},
      {{2024, 1, 2, 3, 4, 5, 6, -30 * 60}, "2024-01-02T03:04:05.006-00:30"},
      // Seconds of an offset are cut off; only exactly 0 is "Z".
      {{1890, 1, 2, 3, 4, 5, 6, 3600 + 20 * 60 + 12},
       "1890-01-02T03:04:05.006+01:20"},
      {{1890, 1, 2, 3, 4, 5, 6, -25}, "1890-01-02T03:04:05.006+00:00"},
      {{999, 1, 2, 3, 4, 5, 6, 0}, "0999-01-02T03:04:05.006Z"},
      {{12345, 1, 2, 3, 4, 5, 6, 0}, "12345-01-02T03:04:05.006Z"},
      {{-7, 1, 2, 3, 4, 5, 6, 0}, "-007-01-02T03:04:05.006Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.time), c.want);
  }
}

// Records every Write call; takes at most `max_chunk` bytes per call.
class RecordingWriter : public ByteWriter {
 public:
  explicit RecordingWriter(size_t max_chunk = SIZE_MAX)
      : max_chunk_(max_chunk) {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    // The logger's lock must let callers in here one at a time.
    if (busy_.exchange(true)) overlapped_ = true;
    size_t n = std::min(data.size(), max_chunk_);
    // Gives other threads a chance to run while busy_ is still set, which makes a missing lock
    // more likely to show.
    std::this_thread::yield();
    {
      std::lock_guard lock(mu_);  // keeps the fake itself sound
      // Keeps just the bytes taken. The short count returned below makes the logger call again
      // with the rest.
      writes_.emplace_back(data.begin(), data.begin() + n);
    }
    busy_ = false;
    return n;
  }

  // Reads writes_ without taking mu_, so threads that log must be joined first.
  std::string Text() const {
    std::string all;
    for (const std::string& w : writes_) all += w;
    return all;
  }

  std::vector<std::string> writes_;
  std::atomic<bool> overlapped_{false};

 private:
  size_t max_chunk_;
  std::mutex mu_;
  std::atomic<bool> busy_{false};
};

// The sinks are locals of the test bodies, but the logger lives on. Removing the sink here keeps
// later records from reaching a destroyed object, and lets the next test start with none
// installed.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { Init(nullptr, nullptr); }
};

TEST_F(LogTest, EachRecordIsOneWriteAndDebugIsDropped) {
  RecordingWriter sink;
  Init(&sink, [] { return kTime; });
  Debug("not shown", {{"k", "v"}});
  Info("Parsing Command", {{"command", "GetWeight"}});
  Warn("careful");
  Error("Unable to get scale weight. Error: open port: busy");
  const std::string t = kTimeText;
  // Four calls leave three writes, as the DEBUG record is dropped. This is an ASSERT because the
  // lines below index writes_.
  ASSERT_EQ(sink.writes_.size(), 3u);
  EXPECT_EQ(sink.writes_[0],
            t + " level=INFO msg=\"Parsing Command\" command=GetWeight\n");
  EXPECT_EQ(sink.writes_[1], t + " level=WARN msg=careful\n");
  EXPECT_EQ(sink.writes_[2],
            t + " level=ERROR msg=\"Unable to get scale weight. Error: open "
                "port: busy\"\n");
}

TEST_F(LogTest, PlainLinesBecomeInfoRecordsWithoutOneTrailingLineFeed) {
  RecordingWriter sink;
  Init(&sink, [] { return kTime; });
  PrintLine("mdns: Failed to join multicast group\n");
  PrintLine("no line feed");
  // One line feed is removed; the other belongs to the message and is written as an escape inside
  // quotes.
  PrintLine("two\n\n");
  const std::string t = kTimeText;
  EXPECT_EQ(sink.Text(),
            t + " level=INFO msg=\"mdns: Failed to join multicast group\"\n" +
                t + " level=INFO msg=\"no line feed\"\n" + t +
                " level=INFO msg=\"two\\n\"\n");
}

TEST_F(LogTest, RecordsGoNowhereWithoutSinkAndShortWritesAreCompleted) {
  // This record is dropped and not held back: the text compared below starts with the later
  // message.
  Info("before any sink");
  // Seven bytes per call force the logger to loop, and the pieces joined must give the whole
  // record.
  RecordingWriter sink(/*max_chunk=*/7);
  Init(&sink, [] { return kTime; });
  Info("a somewhat longer message", {{"key", "value"}});
  EXPECT_EQ(sink.Text(), std::string(kTimeText) +
                             " level=INFO msg=\"a somewhat longer message\" "
                             "key=value\n");
  Init(nullptr, nullptr);
  Info("after the sink is gone");
  EXPECT_EQ(sink.Text(), std::string(kTimeText) +
                             " level=INFO msg=\"a somewhat longer message\" "
                             "key=value\n");
}

// A disk that fills up: it takes `room` more bytes, then fails.
class FillingWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> data) override {
    // With room for 10 bytes, the first call takes 10 and the logger's next call for the rest ends
    // here, leaving a cut record.
    if (room == 0) return Fail("write log: No space left on device");
    size_t n = std::min(data.size(), room);
    room -= n;
    text.append(data.begin(), data.begin() + n);
    return n;
  }
  size_t room = 0;
  std::string text;
};

TEST_F(LogTest, ARecordCutOffByAFullDiskLeavesTheNextOnALineOfItsOwn) {
  struct Case {
    std::string name;
    size_t room;  // what the disk takes of the first record
    std::string want;
  };
  const std::string first = std::string(kTimeText) + " level=INFO msg=first\n";
  const std::string second =
      std::string(kTimeText) + " level=INFO msg=second\n";
  // A line feed goes before the second record when the last byte taken of the first was something
  // else. If nothing was taken, no line was begun, so none is added.
  const Case cases[] = {
      {"cut off", 10, first.substr(0, 10) + "\n" + second},
      {"nothing taken", 0, second},
      {"all but the line feed", first.size() - 1,
       first.substr(0, first.size() - 1) + "\n" + second},
      {"whole", first.size(), first + second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillingWriter disk;
    disk.room = c.room;
    // Replaces the previous round's sink, which is already destroyed, and resets the logger's note
    // of an unfinished line.
    Init(&disk, [] { return kTime; });
    Info("first");
    disk.room = SIZE_MAX;  // room again
    Info("second");
    EXPECT_EQ(disk.text, c.want);
  }
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  // Short chunks make a record take several writes, which must still not
  // be mixed with another thread's.
  RecordingWriter sink(/*max_chunk=*/16);
  Init(&sink, [] { return kTime; });
  // Must stay at ten or below, since the thread number is read back from the text as a single
  // digit.
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < kRecords; ++j) {
        Info("message from thread " + std::to_string(i),
             {{"n", std::to_string(j)}});
      }
    });
  }
  // Joining comes before any reading of the sink, which is a local that the threads write to.
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(sink.overlapped_);

  std::string text = sink.Text();
  // The number expected next from each thread. Threads may mix in any order, but one thread's
  // records must appear in the order it logged them.
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    size_t at = line.find("thread ");
    ASSERT_NE(at, std::string::npos) << line;
    // "thread " is seven characters long, so the digit sits at + 7. The range checks that follow
    // protect the index into next.
    int thread = line[at + 7] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(line, std::string(kTimeText) +
                        " level=INFO msg=\"message from thread " +
                        std::to_string(thread) +
                        "\" n=" + std::to_string(next[thread]++));
  }
  // 8 * 200 = 1600 lines, so records missing from the end of a thread's sequence are noticed too.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace brantel::log
