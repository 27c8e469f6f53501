#include "printer/print_raw.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/log.h"
#include "printer/resolve.h"

namespace brantel::printer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The document goes out in pieces of this size, so that a printer that
// takes a piece within the stall limit counts as moving: at the default
// limit some 400 bytes a second.
constexpr size_t kPiece = 16 << 10;
// How often the waits below look at the context.
constexpr milliseconds kSlice{100};

std::unexpected<Error> Failed(std::string_view message, std::string_view step,
                              const Error& error) {
  log::Error(std::string(message) + error.message());
  return Fail(error.Wrap(step));
}

std::string Seconds(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Error Ended(const Context& ctx) {
  std::optional<Error> cause = ctx.Cause();
  return cause ? *cause : Error("context canceled");
}

bool IsEnd(const Error& e) { return e.message() == "EOF"; }

// One job on an open connection.
class RawJob {
 public:
  RawJob(Context& ctx, platform::TcpConnection& conn,
         std::span<const uint8_t> document, const RawLimits& limits)
      : ctx_(ctx), conn_(conn), document_(document), limits_(limits) {}

  Status Run() {
    if (Status s = Send(); !s) return s;
    if (Status s = conn_.CloseWrite(); !s) return s;
    if (Status s = AwaitAcknowledged(); !s) return s;
    if (Status s = Settle(); !s) return s;
    // A reset that came with the printer's end, or after it.
    if (auto left = conn_.Unacknowledged(); !left) return Fail(left.error());
    return OkStatus();
  }

 private:
  Error Stalled(size_t taken) const {
    return Error("the printer took " + std::to_string(taken) + " of " +
                 std::to_string(document_.size()) +
                 " bytes and then nothing for " + Seconds(limits_.stall));
  }

  // Reads what the printer sent, waiting until `until` at most, and drops
  // it. Returns whether anything came; notes the printer's end.
  Result<bool> Drop(Clock::time_point until) {
    Result<size_t> n = conn_.Read(sink_, until);
    if (n) return *n > 0;
    if (n.error().Is(Error::Kind::kTimeout)) return false;
    if (IsEnd(n.error())) {
      printer_ended_ = true;
      return false;
    }
    return Fail(n.error());
  }

  Status Send() {
    Clock::time_point moved = Clock::now();
    size_t sent = 0;
    while (sent < document_.size()) {
      size_t n = std::min(kPiece, document_.size() - sent);
      std::shared_ptr<Context> piece =
          ctx_.WithDeadline(moved + limits_.stall, Error("stalled"));
      Result<size_t> w = conn_.Write(document_.subspan(sent, n), *piece);
      if (!w) {
        if (ctx_.Done()) return Fail(Ended(ctx_));
        if (piece->Done()) {
          // What the system still holds has not reached the printer.
          size_t held = 0;
          if (auto left = conn_.Unacknowledged(); left && *left) held = **left;
          return Fail(Stalled(sent - std::min(held, sent)));
        }
        return Fail(w.error());
      }
      sent += n;
      moved = Clock::now();
      // A printer that answers status queries inside the document must
      // never find us deaf: it could stop reading while its answers wait.
      if (!printer_ended_) {
        if (auto r = Drop(moved + milliseconds(1)); !r) return Fail(r.error());
      }
    }
    return OkStatus();
  }

  // Waits, where the system tells, until the printer has acknowledged
  // every byte: a printer that stopped reading near the end is found out
  // here instead of being reported as done.
  Status AwaitAcknowledged() {
    Clock::time_point moved = Clock::now();
    std::optional<size_t> last;
    for (;;) {
      Result<std::optional<size_t>> left = conn_.Unacknowledged();
      if (!left) return Fail(left.error());
      if (!*left || **left == 0) return OkStatus();
      Clock::time_point now = Clock::now();
      if (last != **left) {
        last = **left;
        moved = now;
      } else if (now - moved >= limits_.stall) {
        return Fail(Stalled(document_.size() - **left));
      }
      if (ctx_.Done()) return Fail(Ended(ctx_));
      if (printer_ended_) {
        ctx_.WaitFor(milliseconds(20));
      } else if (auto r = Drop(now + milliseconds(20)); !r) {
        return Fail(r.error());
      }
    }
  }

  // Waits for the printer's end, or for it to stay quiet for the settle
  // time, or for the linger time to pass, dropping what it sends.
  Status Settle() {
    Clock::time_point start = Clock::now();
    Clock::time_point quiet_until = start + limits_.settle;
    Clock::time_point give_up = start + limits_.linger;
    while (!printer_ended_) {
      if (ctx_.Done()) return Fail(Ended(ctx_));
      Clock::time_point now = Clock::now();
      if (now >= quiet_until || now >= give_up) return OkStatus();
      Clock::time_point until = std::min({quiet_until, give_up, now + kSlice});
      Result<bool> got = Drop(until);
      if (!got) return Fail(got.error());
      if (*got) quiet_until = Clock::now() + limits_.settle;
    }
    return OkStatus();
  }

  Context& ctx_;
  platform::TcpConnection& conn_;
  std::span<const uint8_t> document_;
  const RawLimits& limits_;
  std::array<uint8_t, 4096> sink_{};
  bool printer_ended_ = false;
};

bool BadHostChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f ||
         std::string_view("/@?#\\[]").find(c) != std::string_view::npos;
}

// A port in decimal digits, 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string RawAddress::Text() const {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

Result<RawAddress> ParseRawAddress(const Config& config) {
  std::string_view text = config.printer_uri;
  constexpr std::string_view kScheme = "socket://";
  if (text.size() >= kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                 [](char a, char b) { return a == AsciiLower(b); })) {
    text.remove_prefix(kScheme.size());
    if (text.ends_with('/')) text.remove_suffix(1);
  } else if (size_t at = text.find("://"); at != std::string_view::npos) {
    return Fail("scheme \"" +
                std::string(text.substr(0, std::min<size_t>(at, 16))) +
                "\" not supported");
  }
  RawAddress address;
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("unclosed [");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail("unexpected text after ]");
      port = rest.substr(1);
    }
  } else if (size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return Fail("no host in address");
  if (std::any_of(host.begin(), host.end(), BadHostChar)) {
    return Fail("invalid character in host");
  }
  address.host = std::string(host);
  if (port && !port->empty()) {
    std::optional<uint16_t> p = ParsePort(*port);
    if (!p) return Fail("invalid port");
    address.port = *p;
  }
  if (config.port && *config.port > 0) {
    if (*config.port > 65535) return Fail("invalid port");
    address.port = static_cast<uint16_t>(*config.port);
  }
  return address;
}

Result<std::unique_ptr<platform::TcpConnection>> DialRawPrinter(
    Context& ctx, const RawAddress& address, milliseconds limit) {
  std::shared_ptr<Context> dial =
      ctx.WithTimeout(limit, Error("no connection within " + Seconds(limit)));
  auto conn = platform::DialTcp(address.host, address.port, *dial);
  // Printers found by the listing are named in the domain "local", which
  // many systems' resolvers do not look up.
  if (conn || !conn.error().message().starts_with("dial tcp: lookup ") ||
      dial->Done() || !LocalHostName(address.host)) {
    return conn;
  }
  std::vector<http::HostAddress> found = ResolveLocalHost(*dial, address.host);
  for (const http::HostAddress& a : found) {
    conn = platform::DialTcp(a.ip, address.port, *dial);
    if (conn || dial->Done()) break;
  }
  return conn;
}

Result<Response> PrintDocumentRaw(Context& ctx, Document& document,
                                  const RawDialer& dial,
                                  const RawLimits& limits) {
  auto address = ParseRawAddress(document.printer_config);
  if (!address) {
    return Failed("Invalid printer address. Error: ", "invalid printer address",
                  address.error());
  }
  log::Info("Final Printer Address: " + address->Text());
  Result<size_t> decoded = base64::DecodeInPlace(
      std::span<char>(document.content.data(), document.content.size()));
  if (!decoded) {
    return Failed("Unable to parse document content. Error: ",
                  "parse document content", decoded.error());
  }
  auto conn = dial(ctx, *address, limits.connect);
  if (!conn) {
    return Failed("Printer communication failed. Error: ",
                  "printer communication failed", conn.error());
  }
  std::span<const uint8_t> bytes(
      reinterpret_cast<const uint8_t*>(document.content.data()), *decoded);
  Status done = RawJob(ctx, **conn, bytes, limits).Run();
  (*conn)->Close();
  if (!done) {
    return Failed("Printer communication failed. Error: ",
                  "printer communication failed", done.error());
  }
  return Response{};
}

}  // namespace brantel::printer
