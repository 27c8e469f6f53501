#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/executable.h"
#include "platform/interrupt.h"
#include "platform/memory.h"

namespace brantel::host {
namespace {

// Every frame on a run's output goes through here; the lock keeps each
// header directly followed by its own body.
struct Frames {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
};

Frames& TheFrames() {
  static Frames* frames = new Frames();  // used until the process ends
  return *frames;
}

std::string BaseNameWithoutExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(base);
}

// Room made before the body arrives, untouched until data comes: enough
// for the largest documents a browser sends in one message.
constexpr size_t kInitialFrameBuffer = size_t{256} << 20;

}  // namespace

Host& AppRef() {
  static Host app_ref = [] {
    Host h;
    h.app_name = "com.korvane.brantel";
    h.allowed_exts = std::vector<std::string>{BRANTEL_ALLOWED_ORIGIN};
    h.version = BRANTEL_VERSION;
    return h;
  }();
  return app_ref;
}

Host* Host::Init() {
  auto path = platform::ExecutablePath();
  return Init(path ? *path : std::string());
}

Host* Host::Init(std::string exec_path) {
  exec_name = std::move(exec_path);
  if (app_name.empty()) app_name = BaseNameWithoutExtension(exec_name);
  if (app_desc.empty()) app_desc = app_name;
  if (app_type.empty()) app_type = "stdio";
  if (byte_order == ByteOrder::kUnset) byte_order = ByteOrder::kLittleEndian;
  return this;
}

void Host::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(app_name);
  w.Key("description");
  w.String(app_desc);
  w.Key("path");
  w.String(exec_name);
  w.Key("type");
  w.String(app_type);
  w.Key("allowed_origins");
  w.OptStringList(allowed_exts);
  w.EndObject();
}

std::string Host::ManifestText() const {
  return json::Indent(json::Encode(*this), "  ");
}

Result<uint32_t> Host::ReadHeader(ByteReader& reader) const {
  uint8_t header[4];
  size_t got = 0;
  while (got < sizeof header) {
    auto n = reader.Read(std::span<uint8_t>(header + got, sizeof header - got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (got == 0) {
        return Fail(Error("EOF", Error::Kind::kEndOfInput));
      }
      return Fail("unexpected EOF");
    }
    got += *n;
  }
  if (byte_order == ByteOrder::kBigEndian) {
    return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
           (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  }
  return (uint32_t{header[3]} << 24) | (uint32_t{header[2]} << 16) |
         (uint32_t{header[1]} << 8) | uint32_t{header[0]};
}

Status Host::ReadFrame(ByteReader& reader, json::FieldSet& fields,
                       std::string_view type) const {
  auto length = ReadHeader(reader);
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
        auto n = reader.Read(std::span<uint8_t>(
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
      auto n = reader.Read(std::span<uint8_t>(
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

Status Host::WriteHeader(ByteWriter& writer, uint32_t length) const {
  uint8_t header[4];
  if (byte_order == ByteOrder::kBigEndian) {
    header[0] = length >> 24;
    header[1] = length >> 16;
    header[2] = length >> 8;
    header[3] = length;
  } else {
    header[0] = length;
    header[1] = length >> 8;
    header[2] = length >> 16;
    header[3] = length >> 24;
  }
  auto n = writer.Write(header);
  if (!n) return Fail(n.error());
  if (*n != sizeof header) return Fail("short write");
  return OkStatus();
}

Status Host::PostJson(ByteWriter& writer, std::string_view json_text) const {
  if (json_text.size() > UINT32_MAX) {
    return Fail("message of " + std::to_string(json_text.size()) +
                " bytes does not fit in a frame");
  }
  Frames& frames = TheFrames();
  std::lock_guard lock(frames.mu);
  if (frames.stopped) {
    return Fail(Error("run interrupted", Error::Kind::kInterrupted));
  }
  platform::InterruptHold hold;
  if (auto s = WriteHeader(writer, static_cast<uint32_t>(json_text.size()));
      !s) {
    return s;
  }
  return WriteAll(writer, json_text);
}

void StopFrames() {
  Frames& frames = TheFrames();
  std::lock_guard lock(frames.mu);
  frames.stopped = true;
}

void ResumeFramesForTesting() {
  Frames& frames = TheFrames();
  std::lock_guard lock(frames.mu);
  frames.stopped = false;
}

}  // namespace brantel::host
