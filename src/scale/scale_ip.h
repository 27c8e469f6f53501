// The TCP scale path: the link to a scale reached over TCP (connect and
// write the open string, write the close string and close, read the weight
// field from received text) and the weighing and diagnostics operations
// built on it.
//
// Reads take up to 1024 bytes with a one-second deadline each. No packet
// is framed: weighing reads the field from all text received so far,
// diagnostics from each received chunk.
//
// Connecting and every write end with the operation's deadline (the close
// string, written after it, has a window of its own). What is kept of the
// received text is bounded, whatever a scale sends: weighing keeps the
// bytes up to the end of the weight field (at most kIpKeptText);
// diagnostics keep the first kIpDebugHead and the last kIpDebugTail bytes
// for "fullBuffer" and at most kIpDebugErrorText bytes of failure texts,
// marking each cut in the text (bounds.h). The reply of diagnostics thus
// stays far below the browser's limit of 1 MiB for a message from a host,
// even when every byte is sent as a six-character JSON escape.
#ifndef BRANTEL_SCALE_SCALE_IP_H_
#define BRANTEL_SCALE_SCALE_IP_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"
#include "scale/packet.h"
#include "scale/records.h"
#include "scale/scale_deps.h"

namespace brantel::scale {

inline constexpr size_t kIpReadSize = 1024;
inline constexpr std::chrono::seconds kIpReadWindow{1};
inline constexpr size_t kIpKeptText = 64 * 1024;
inline constexpr size_t kIpDebugHead = 32 * 1024;
inline constexpr size_t kIpDebugTail = 32 * 1024;
inline constexpr size_t kIpDebugErrorText = 16 * 1024;
// How long the close string may take to be written, and the cause when it
// cannot be written in that time.
inline constexpr std::chrono::seconds kIpCloseWindow{1};
inline constexpr std::string_view kIpCloseTimeoutCause = "i/o timeout";

// The TCP link of one operation; owns its connection.
class IpScale {
 public:
  IpScale(const Config& config, const ScaleDeps& deps);

  // "hostname:portNo" as the messages show it.
  std::string Address() const;

  // Connects and writes "openPortString", both within `ctx` (the
  // operation's deadline). On failure returns "unable to connect to
  // <address>: <failure>" or, with the connection closed again, "write open
  // port string: <failure>".
  Status InitializeIpConnection(Context& ctx);

  // Writes "closePortString" (a failure is logged) within kIpCloseWindow
  // and `ctx` (the command's context), and closes. Does nothing without a
  // connection.
  void CloseIpConnection(Context& ctx);

  // The weight field of `text`; see ParseIpText.
  WeightReading ParseIpPacket(std::string_view text) const;

  // The open connection, or nullptr.
  platform::TcpConnection* conn() const { return conn_.get(); }

 private:
  const Config& config_;
  const ScaleDeps& deps_;
  std::unique_ptr<platform::TcpConnection> conn_;
};

// Reads until two weights agree within "tolerance" (accepted form) or the
// deadline ends (deadline form). A weight field that holds the motion text
// counts as motion even when it is no integer. On failure (connecting,
// writing the demand string: "write demand: ...") returns the error and no
// record. A gross-mode check that fails pass after pass is logged once, and
// once more with its count when the run ends.
Result<WeightMessage> GetIpWeight(const Config& config, Context& parent,
                                  const ScaleDeps& deps);

// Writes the demand string once and reads until a chunk yields a weight.
// When the deadline ends first, returns the record of what was received
// together with "timeout waiting for packet". A failure repeated pass
// after pass is logged and collected once, with its count.
DebugResult GetIpDebugData(const Config& config, Context& parent,
                           const ScaleDeps& deps);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_IP_H_
