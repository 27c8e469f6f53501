// The serial scale path: the link to a scale on a serial port (open with
// the configured line, frame packets between start and end characters,
// read the weight field, close) and the weighing and diagnostics
// operations built on it.
//
// The Config handed in has been completed by ApplyDefaults.
#ifndef BRANTEL_SCALE_SCALE_SERIAL_H_
#define BRANTEL_SCALE_SCALE_SERIAL_H_

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/serial.h"
#include "scale/links.h"
#include "scale/packet.h"
#include "scale/records.h"

namespace brantel::scale {

// The serial link of one operation; owns its port.
class SerialScale {
 public:
  SerialScale(const Config& config, const Links& links);

  // Opens "portName" with the line settings, purges input when
  // "clearBuffer" is 1, sets the read timeout and writes "openPortString".
  // Each failure is logged; returns "open port: ...", "set read timeout:
  // ..." or "write open port: ...". A port opened before a later step
  // failed is released with this object, without the close string.
  Status InitializeSerialPort();

  // Writes "closePortString" and drains when it is set, then closes the
  // port. Failures are only logged. Does nothing without an open port.
  void CloseSerialPort();

  // What one GetPacket call collected.
  struct PacketRead {
    std::optional<std::string> packet;  // the first complete packet
    std::string full_buffer;            // everything read in the call
  };

  // Reads until a packet is found: with `fill_buffer` off, until a
  // non-empty packet has arrived; with it on, until more than "bufferSize"
  // bytes have arrived (the packet may then be absent). Looks at `ctx`
  // between reads. On failure returns the cause of the ended `ctx`, "read
  // interrupted: <read error>", or the bufferSize limit's failure; what was
  // collected is dropped. A read that fails, or returns nothing, sooner
  // than the read timeout waits out the rest of it before going on.
  Result<PacketRead> GetPacket(Context& ctx, bool fill_buffer);

  // The weight field of `packet`; see ParseSerialPacket.
  WeightReading ParsePacket(const std::optional<std::string>& packet) const;

  // The open port, or nullptr.
  platform::SerialPort* port() const { return port_.get(); }

  // Writes `text` to the port.
  Status WriteText(std::string_view text);

 private:
  const Config& config_;
  const Links& links_;
  std::unique_ptr<platform::SerialPort> port_;
};

// Fails unless "bufferSize" is at most kMaxBufferSize.
Status CheckBufferSize(const Config& config);

// The system's serial ports; null ports when there are none. On failure
// returns the listing's failure unchanged.
Result<PortListMessage> GetSerialPorts(const Links& links);

// Reads readings until two stored ones agree within "tolerance" (accepted
// form) or the deadline ends (deadline form). On failure (opening the
// port, writing the demand string: "write demand: ...") returns the error
// and no record; the port is closed first when it was opened.
Result<WeightMessage> GetSerialPortWeight(const Config& config, Context& parent,
                                          const Links& links);

// Writes the demand string once, collects more than "bufferSize" bytes and
// reports what was found in them. Fails only as opening the port or
// writing the demand string does.
Result<DebugMessage> GetSerialPortDebugData(const Config& config,
                                            Context& parent,
                                            const Links& links);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_SERIAL_H_
