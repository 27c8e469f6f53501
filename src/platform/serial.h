// Serial ports, opened for exclusive use by one scale operation.
//
// Windows: the communications API on "\\.\COMn". Linux: a termios device
// path used as given. Both report the same failure texts: "Serial port
// busy", "Serial port not found", "Invalid serial port", "Timeout value
// invalid or not supported", "Could not enumerate serial ports", "Port has
// been closed", followed by ": " and the system's message where there is
// one.
#ifndef BRANTEL_PLATFORM_SERIAL_H_
#define BRANTEL_PLATFORM_SERIAL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brantel::platform {

// Line settings as a scale configuration codes them.
struct LineSettings {
  int64_t baud = 9600;
  int64_t data_bits = 8;
  int64_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space; else none
  int64_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two; else one
};

// An open port. Thread-compatible: one task uses it.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Every later Read waits up to `timeout` for the first byte, then returns
  // what is there. Fails with "Timeout value invalid or not supported" for
  // a value the system cannot take.
  virtual Status SetReadTimeout(std::chrono::milliseconds timeout) = 0;

  // Reads 1 to buf.size() bytes, or returns 0 when nothing arrives within
  // the read timeout. A device that has gone away fails with "Port has
  // been closed".
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Writes all of `data` and waits until the write has completed, while
  // `ctx` lasts. What the port takes at once is written also after `ctx`
  // has ended. When `ctx` ends first, fails with the text of its cause.
  virtual Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) = 0;

  // Discards data received and not yet read.
  virtual Status Purge() = 0;

  // Waits until everything written has been transmitted.
  virtual Status Drain() = 0;

  // Closes the device; later calls fail with "Port has been closed".
  virtual Status Close() = 0;
};

// Opens `name` exclusively with the given line settings. Reads start
// without a timeout. A name holding a NUL character fails as a port that
// does not exist ("Serial port not found: ...").
Result<std::unique_ptr<SerialPort>> OpenSerialPort(
    std::string_view name, const LineSettings& settings);

// The system's serial ports, in the system's order (Windows: the values of
// HARDWARE\DEVICEMAP\SERIALCOMM; Linux: sorted /dev paths of the real
// serial devices). An empty list when there are none.
Result<std::vector<std::string>> ListSerialPorts();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SERIAL_H_
