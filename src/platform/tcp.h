// TCP client connections for scales and raw socket printers reached over
// the network.
#ifndef BRANTEL_PLATFORM_TCP_H_
#define BRANTEL_PLATFORM_TCP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brantel::platform {

// One open connection, used by one task.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Writes all of `data`, waiting for room in the connection while `ctx`
  // lasts. What fits at once is written also after `ctx` has ended. When
  // `ctx` ends first, fails with "write tcp <endpoints>: <ctx's cause>".
  virtual Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) = 0;

  // Reads up to buf.size() bytes, waiting until `deadline`. When the
  // deadline passes first, fails with an Error of kind kTimeout. When the
  // peer has closed the connection, fails with "EOF"; other failures carry
  // the system's message.
  virtual Result<size_t> Read(
      std::span<uint8_t> buf,
      std::chrono::steady_clock::time_point deadline) = 0;

  // Ends the sending direction (a TCP shutdown for sending): the peer
  // reads the end of the stream once it has read everything written
  // before. Reading goes on.
  virtual Status CloseWrite() = 0;

  // How many of the bytes written the peer has not acknowledged yet, or
  // nothing where the system does not tell (Windows). Fails, with the
  // system's text ("connection reset by peer"), once the peer has reset
  // the connection, also when it did so after it had acknowledged every
  // byte.
  virtual Result<std::optional<size_t>> Unacknowledged() = 0;

  // Closes the connection; a second call does nothing.
  virtual void Close() = 0;
};

// Connects to "host:port". The host may be a name, an IPv4 or a bare IPv6
// address. The lookup and the connect end when `ctx` ends, with "dial tcp:
// lookup <host>: <ctx's cause>" or "dial tcp <address>: connect: <ctx's
// cause>"; otherwise the system's own limits apply. Other failures: "dial
// tcp: lookup <host>: <system text>" (a host holding a NUL character
// fails as a name that does not exist) and "dial tcp <address>: connect:
// <system text>".
Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view host,
                                               uint16_t port, Context& ctx);

// Sets the system's send buffer of the socket `handle` (a descriptor, or a
// SOCKET on Windows, as libcurl hands it out) to about `bytes`, before it
// connects. By default the system grows it to megabytes, and a peer that
// reads slowly then takes that much before the sender sees any of it go:
// a small buffer lets a writer tell a slow reader from one that stopped.
// Failures are ignored: the buffer stays as the system made it.
void SetSendBuffer(intptr_t handle, int bytes);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_TCP_H_
