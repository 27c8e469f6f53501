// The serial scale path: the link to a scale on a serial port (open with
// the configured line, frame packets between start and end characters,
// read the weight field, close) and the weighing and diagnostics
// operations built on it.
//
// The Config handed in has been completed by ApplyDefaults. Every write
// ends with the operation's deadline (the close string, written after it,
// has a window of its own); what a read keeps is bounded (PacketFinder).
#ifndef BRANTEL_SCALE_SCALE_SERIAL_H_
#define BRANTEL_SCALE_SCALE_SERIAL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/closing.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/serial.h"
#include "scale/packet.h"
#include "scale/records.h"
#include "scale/scale_deps.h"

namespace brantel::scale {

// A packet that has not ended after this many bytes is given up while
// weighing (PacketFinder).
inline constexpr size_t kMaxSerialPacket = 64 * 1024;
// How long the close string may take to be written, and the cause when it
// cannot be written in that time.
inline constexpr std::chrono::seconds kSerialCloseWindow{1};
inline constexpr std::string_view kSerialCloseTimeoutCause = "write timeout";

// The serial link of one operation; owns its port.
class SerialScale {
 public:
  SerialScale(const Config& config, const ScaleDeps& deps);

  // Opens "portName" with the line settings, purges input when
  // "clearBuffer" is 1, sets the read timeout and writes "openPortString"
  // within `ctx` (the operation's deadline). Each failure is logged;
  // returns "open port: ...", "set read timeout: ..." or "write open port:
  // ...". A port opened before a later step failed is released with this
  // object, without the close string.
  Status InitializeSerialPort(Context& ctx);

  // Writes "closePortString" within kSerialCloseWindow and `ctx` (the
  // command's context) and drains when it is set, then closes the port.
  // Failures are only logged. Does nothing without an open port.
  void CloseSerialPort(Context& ctx);

  // What one GetPacket call collected.
  struct PacketRead {
    std::optional<std::string> packet;  // the first complete packet
    // With `fill_buffer` on, everything read in the call; off, what was
    // kept from the first start character on.
    std::string full_buffer;
  };

  // Reads until a packet is found: with `fill_buffer` off, until a
  // non-empty packet has arrived (a packet longer than kMaxSerialPacket is
  // given up, see PacketFinder); with it on, until more than "bufferSize"
  // bytes have arrived (the packet may then be absent). Looks at `ctx`
  // between reads; a read that returns nothing sooner than the read timeout
  // waits out the rest of it. On failure returns the cause of the ended
  // `ctx`, "read interrupted: <read error>" (at once; read_failed() is then
  // true), or the bufferSize limit's failure; what was collected is
  // dropped.
  Result<PacketRead> GetPacket(Context& ctx, bool fill_buffer);

  // True when the last GetPacket ended with a failed read.
  bool read_failed() const { return read_failed_; }

  // After a failed read: waits until its read timeout would have passed,
  // or `ctx` ends, so that a port that fails at once is not read in a busy
  // loop.
  void WaitAfterReadFailure(Context& ctx);

  // The weight field of `packet`; see ParseSerialPacket.
  WeightReading ParsePacket(const std::optional<std::string>& packet) const;

  // The open port, or nullptr.
  platform::SerialPort* port() const { return port_.get(); }

  // Writes `text` to the port within `ctx`.
  Status WriteText(std::string_view text, Context& ctx);

 private:
  const Config& config_;
  const ScaleDeps& deps_;
  // Held while the port is open: it is closed here, not by the end of the
  // process (base/closing.h). Declared first, so that it is let go last.
  std::optional<ClosingGuard> closing_;
  std::unique_ptr<platform::SerialPort> port_;
  bool read_failed_ = false;
  Clock::TimePoint retry_at_{};
};

// Fails unless "bufferSize" is at most kMaxBufferSize.
Status CheckBufferSize(const Config& config);

// The system's serial ports; null ports when there are none. On failure
// returns the listing's failure unchanged.
Result<PortListMessage> GetSerialPorts(const ScaleDeps& deps);

// Reads readings until two stored ones agree within "tolerance" (accepted
// form) or the deadline ends (deadline form). On failure (opening the
// port, writing the demand string: "write demand: ...") returns the error
// and no record; the port is closed first when it was opened.
Result<WeightMessage> GetSerialPortWeight(const Config& config, Context& parent,
                                          const ScaleDeps& deps);

// Writes the demand string once, collects more than "bufferSize" bytes and
// reports what was found in them. Fails only as opening the port or
// writing the demand string does.
Result<DebugMessage> GetSerialPortDebugData(const Config& config,
                                            Context& parent,
                                            const ScaleDeps& deps);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_SERIAL_H_
