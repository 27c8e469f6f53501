// Printing on a raw socket printer (printer type "RAW"): the document's
// bytes sent unchanged over one TCP connection, as label and receipt
// printers take ZPL, EPL or ESC/POS on port 9100 ("AppSocket",
// "JetDirect"). The printer says nothing about the job: success means that
// it took every byte and then closed its side or stayed quiet.
#ifndef BRANTEL_PRINTER_PRINT_RAW_H_
#define BRANTEL_PRINTER_PRINT_RAW_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"
#include "printer/printer.h"

namespace brantel::printer {

// The port of a raw printer whose address names none.
inline constexpr uint16_t kRawPort = 9100;

// Where a raw printer listens.
struct RawAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address (bare)
  uint16_t port = kRawPort;

  // "host:9100", "[2001:db8::7]:9100".
  std::string Text() const;
};

// The address of `config`: "uri" is "HOST", "HOST:PORT", "[IPv6]" or
// "[IPv6]:PORT" (an IPv6 address without brackets is a host with no
// port), with an optional "socket://" in front; a "port" above 0 replaces
// the port, else it is 9100. Fails with the reason: "no host in address",
// "invalid port ..." (not 1 to 65535 in decimal digits), "unclosed [",
// "unexpected text after ]", "invalid character in host" (blanks, control
// characters, "/", "@", "?", "#", "\"), "scheme ... not supported".
Result<RawAddress> ParseRawAddress(const Config& config);

// Opens a connection to the printer at `address`, the whole finding and
// connecting limited to `limit`. On failure returns the connection's
// failure ("dial tcp ...").
using RawDialer =
    std::function<Result<std::unique_ptr<platform::TcpConnection>>(
        Context& ctx, const RawAddress& address,
        std::chrono::milliseconds limit)>;

// The dialer on the network: the system's resolver, and for a name in the
// domain "local" that it cannot resolve, a multicast DNS lookup
// (ResolveLocalHost, with its rules on the addresses it accepts).
Result<std::unique_ptr<platform::TcpConnection>> DialRawPrinter(
    Context& ctx, const RawAddress& address, std::chrono::milliseconds limit);

// The limits of one raw print. With the defaults a printer that is silent
// or stops taking the document is given up within 10 + 40 = 50 s, and
// one that takes the document but neither closes nor stays quiet (it
// keeps sending) is let go, with success, 10 s after the document's end.
struct RawLimits {
  // Finding the printer and connecting to it.
  std::chrono::milliseconds connect{10'000};
  // The longest time the printer may take no byte of the document.
  std::chrono::milliseconds stall{40'000};
  // How long the printer has to stay quiet after the document's end.
  std::chrono::milliseconds settle{1'000};
  // How long, after the document's end, what the printer sends is read
  // and dropped before the job counts as done anyway.
  std::chrono::milliseconds linger{10'000};
};

// Prints `document` on its raw printer: the decoded content goes out
// unchanged, then the sending side is closed. On Linux the job waits
// until the printer has acknowledged every byte; then until the printer
// closes its side or sends nothing for `settle`. What the printer sends
// meanwhile is read and dropped. The Base64 content is decoded where it
// lies (the content is left changed). Each failure is logged at ERROR and
// returned with its step: "invalid printer address: ...", "parse document
// content: ...", "printer communication failed: ..." (no connection, a
// reset, "the printer took N of M bytes and then nothing for 40 s", the
// context's end).
Result<Response> PrintDocumentRaw(Context& ctx, Document& document,
                                  const RawDialer& dial,
                                  const RawLimits& limits = RawLimits());

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINT_RAW_H_
