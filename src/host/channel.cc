#include "host/channel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/memory.h"

namespace brantel::host {
namespace {

// Room made before the body arrives, untouched until data comes: enough
// for the largest documents a browser sends in one message.
constexpr size_t kInitialFrameBuffer = size_t{256} << 20;

// A frame up to this size goes out in one write, header and body together:
// one system call, and the reader finds the whole frame at once. Larger
// ones are not copied for it.
constexpr size_t kWholeFrameWrite = 64 << 10;

}  // namespace

Result<uint32_t> FrameChannel::ReadHeader() {
  uint8_t header[4];
  size_t got = 0;
  while (got < sizeof header) {
    auto n = in_.Read(std::span<uint8_t>(header + got, sizeof header - got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (got == 0) {
        return Fail(Error("EOF", Error::Kind::kEndOfInput));
      }
      return Fail("unexpected EOF");
    }
    got += *n;
  }
  if (order_ == ByteOrder::kBigEndian) {
    return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
           (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  }
  return (uint32_t{header[3]} << 24) | (uint32_t{header[2]} << 16) |
         (uint32_t{header[1]} << 8) | uint32_t{header[0]};
}

Status FrameChannel::ReadFields(json::FieldSet& fields, std::string_view type) {
  auto length = ReadHeader();
  if (!length) return Fail(length.error());
  if (*length == 0) return OkStatus();
  // Read exactly the announced bytes, never past them. When the input ends
  // early, what arrived is decoded: a complete value still counts.
  //
  // Room for the announced bytes, up to kInitialFrameBuffer, is made
  // without being touched, so memory is used only as data arrives and a
  // large document is never copied to a bigger buffer. Beyond that room
  // the buffer doubles as more arrives.
  std::string body;
  size_t got = 0;
  try {
    size_t room = std::min<size_t>(*length, kInitialFrameBuffer);
    std::optional<Error> failure;
    bool ended = false;
    body.resize_and_overwrite(room + json::kPadding, [&](char* p, size_t) {
      platform::AdviseLargeBuffer(p, room);
      while (got < room) {
        auto n = in_.Read(std::span<uint8_t>(
            reinterpret_cast<uint8_t*>(p) + got, room - got));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        got += *n;
      }
      std::memset(p + got, 0, json::kPadding);
      return got + json::kPadding;
    });
    if (failure) return Fail(*failure);
    while (!ended && got < *length) {
      if (body.size() - json::kPadding == got) {
        body.resize(std::min<size_t>(*length, got * 2) + json::kPadding);
      }
      size_t end = std::min<size_t>(*length, body.size() - json::kPadding);
      auto n = in_.Read(std::span<uint8_t>(
          reinterpret_cast<uint8_t*>(body.data()) + got, end - got));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    return json::DecodeFirstInPlace(&body, got, fields, type);
  } catch (const std::bad_alloc&) {
    return Fail("frame of " + std::to_string(*length) +
                " bytes: not enough memory");
  }
}

std::array<uint8_t, 4> FrameChannel::EncodeHeader(uint32_t length) const {
  if (order_ == ByteOrder::kBigEndian) {
    return {static_cast<uint8_t>(length >> 24),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  }
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

Status FrameChannel::PostJson(std::string_view json_text) {
  if (json_text.size() > UINT32_MAX) {
    return Fail("message of " + std::to_string(json_text.size()) +
                " bytes does not fit in a frame");
  }
  std::lock_guard lock(mu_);
  if (stopped_) {
    return Fail(Error("run interrupted", Error::Kind::kInterrupted));
  }
  platform::InterruptHold hold;
  const std::array<uint8_t, 4> header =
      EncodeHeader(static_cast<uint32_t>(json_text.size()));
  if (json_text.size() <= kWholeFrameWrite) {
    std::string frame;
    frame.reserve(header.size() + json_text.size());
    frame.append(reinterpret_cast<const char*>(header.data()), header.size());
    frame.append(json_text);
    return WriteAll(out_, frame);
  }
  auto n = out_.Write(header);
  if (!n) return Fail(n.error());
  if (*n != header.size()) return Fail("short write");
  return WriteAll(out_, json_text);
}

void FrameChannel::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace brantel::host
