// The TCP scale path: the link to a scale reached over TCP (connect and
// write the open string, write the close string and close, read the weight
// field from received text) and the weighing and diagnostics operations
// built on it.
//
// Reads take up to 1024 bytes with a one-second deadline each. No packet
// is framed: weighing reads the field from all text received so far,
// diagnostics from each received chunk.
#ifndef BRANTEL_SCALE_SCALE_IP_H_
#define BRANTEL_SCALE_SCALE_IP_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"
#include "scale/links.h"
#include "scale/packet.h"
#include "scale/records.h"

namespace brantel::scale {

inline constexpr size_t kIPReadSize = 1024;
inline constexpr std::chrono::seconds kIPReadWindow{1};

// The TCP link of one operation; owns its connection.
class IpScale {
 public:
  IpScale(const Config& config, const Links& links);

  // "hostname:portNo" as the messages show it.
  std::string Address() const;

  // Connects and writes "openPortString". On failure returns "unable to
  // connect to <address>: <failure>" or, with the connection closed again,
  // "write open port string: <failure>".
  Status InitializeIPConnection();

  // Writes "closePortString" (a failure is logged) and closes. Does
  // nothing without a connection.
  void CloseIPConnection();

  // The weight field of `text`; see ParseIPText.
  WeightReading ParseIPPacket(std::string_view text) const;

  // The open connection, or nullptr.
  platform::TcpConnection* conn() const { return conn_.get(); }

 private:
  const Config& config_;
  const Links& links_;
  std::unique_ptr<platform::TcpConnection> conn_;
};

// Reads until two weights agree within "tolerance" (accepted form) or the
// deadline ends (deadline form). A weight field that holds the motion text
// counts as motion even when it is no integer. On failure (connecting,
// writing the demand string: "write demand: ...") returns the error and no
// record.
Result<WeightMessage> GetIPWeight(const Config& config, Context& parent,
                                  const Links& links);

// Writes the demand string once and reads until a chunk yields a weight.
// When the deadline ends first, returns the record of what was received
// together with "timeout waiting for packet". A read failure repeated pass
// after pass is logged and collected once, with its count.
DebugResult GetIPDebugData(const Config& config, Context& parent,
                           const Links& links);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_IP_H_
