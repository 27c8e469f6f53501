// TCP client connections for scales reached over the network.
#ifndef BRANTEL_PLATFORM_TCP_H_
#define BRANTEL_PLATFORM_TCP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace brantel::platform {

// One open connection, used by one task.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Writes `data` with one call (all of it, as the system allows).
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;

  // Reads up to buf.size() bytes, waiting until `deadline`. When the
  // deadline passes first, fails with an Error of kind kTimeout. When the
  // peer has closed the connection, fails with "EOF"; other failures carry
  // the system's message.
  virtual Result<size_t> Read(
      std::span<uint8_t> buf,
      std::chrono::steady_clock::time_point deadline) = 0;

  // Closes the connection; a second call does nothing.
  virtual void Close() = 0;
};

// Connects to "host:port" with the system's own resolution and connect
// time limits. The host may be a name, an IPv4 or a bare IPv6 address.
Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view host,
                                               uint16_t port);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_TCP_H_
