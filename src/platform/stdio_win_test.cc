#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "gtest/gtest.h"
#include "platform/stdio.h"

namespace brantel::platform {
namespace {

// Standard input replaced by the reading end of an anonymous pipe, as
// Chrome starts a host; the test writes into the other end.
class PipeStdin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    // A small pipe, so that a frame takes many reads.
    ASSERT_TRUE(CreatePipe(&read_, &write_, nullptr, 4096));
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, read_));
  }

  void TearDown() override {
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseWriter();
    if (read_ != nullptr) CloseHandle(read_);
  }

  void CloseWriter() {
    if (write_ != nullptr) CloseHandle(write_);
    write_ = nullptr;
  }

  // Writes `bytes` in pieces of `piece` bytes, each piece with one
  // WriteFile; a piece of 0 bytes is one empty write before the rest.
  // False when a write fails.
  bool Write(const std::string& bytes, size_t piece) {
    DWORD n = 0;
    if (piece == 0) {
      if (!WriteFile(write_, bytes.data(), 0, &n, nullptr)) return false;
      piece = bytes.size();
    }
    for (size_t at = 0; at < bytes.size(); at += piece) {
      DWORD want = static_cast<DWORD>(std::min(piece, bytes.size() - at));
      if (!WriteFile(write_, bytes.data() + at, want, &n, nullptr) ||
          n != want) {
        return false;
      }
    }
    return true;
  }

  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// Reads exactly `n` bytes with as many reads as it takes; fewer when the
// input ends first.
std::string ReadExactly(ByteReader& in, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(std::span<uint8_t>(
        reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    EXPECT_TRUE(r) << r.error().message();
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// The next frame's body, or nullopt at the end of the input.
std::optional<std::string> ReadFrame(ByteReader& in) {
  std::string header = ReadExactly(in, 4);
  if (header.size() < 4) return std::nullopt;
  uint32_t n;
  std::memcpy(&n, header.data(), 4);
  return ReadExactly(in, n);
}

TEST_F(PipeStdin, FramesArriveWholeWhateverTheWritesAre) {
  const std::string small = R"({"command":"ping"})";
  std::string large = R"({"command":"print","data":")";
  large += std::string(1 << 20, 'A') + R"("})";
  // Each frame written byte by byte, in pieces of an odd size, whole
  // (larger than the pipe holds), or after an empty write.
  struct Case {
    const std::string& body;
    size_t piece;
  };
  const Case cases[] = {{small, 1}, {large, 4093}, {large, 1 << 22},
                        {small, 0}, {large, 0},    {small, 1 << 22}};
  std::thread writer([&] {
    for (const Case& c : cases) {
      if (!Write(Frame(c.body), c.piece)) break;
    }
    CloseWriter();
  });
  ByteReader& in = StdinReader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(ReadFrame(in), std::optional<std::string>(c.body));
  }
  // The writer has gone: the input has ended, and stays ended.
  EXPECT_EQ(ReadFrame(in), std::nullopt);
  uint8_t byte;
  auto r = in.Read(std::span<uint8_t>(&byte, 1));
  EXPECT_TRUE(r && *r == 0);
  // A writer still blocked on a full pipe (after a failure above) fails.
  CloseHandle(read_);
  read_ = nullptr;
  writer.join();
}

TEST_F(PipeStdin, EndWithAFrameHalfWritten) {
  ASSERT_TRUE(Write(Frame(R"({"command":"ping"})").substr(0, 10), 10));
  CloseWriter();
  ByteReader& in = StdinReader();
  uint8_t buf[64];
  auto r = in.Read(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 10u);
  r = in.Read(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace brantel::platform
