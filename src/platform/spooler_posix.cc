// The local spooler outside Windows: a CUPS scheduler.
#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/spooler.h"

namespace brantel::platform {

// A null and an empty setting count alike as unset. The result holds either a socket path, with
// the host empty and the port 0, or a host and port with no socket path.
SpoolerAddress CupsServerAddress(const char* cups_server, bool socket_exists) {
  SpoolerAddress a;
  std::string_view server = cups_server != nullptr ? cups_server : "";
  if (server.empty()) {
    if (socket_exists) {
      a.socket_path = "/run/cups/cups.sock";
    } else {
      a.host = "localhost";
      a.port = 631;
    }
    return a;
  }
  if (server.front() == '/') {
    a.socket_path = std::string(server);
    return a;
  }
  // "host", "host:port", "[v6]:port"; CUPS also allows a "/version=..."
  // suffix, which says nothing about the address.
  server = server.substr(0, server.find('/'));
  // This default stays unless a usable port follows the host.
  a.port = 631;
  size_t colon = server.rfind(':');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]:8631" the last colon comes after
  // the bracket and starts a port; in "[::1]" it comes before, so the port stays 631.
  size_t bracket = server.rfind(']');
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    int port = 0;
    std::string_view digits = server.substr(colon + 1);
    // Five digits at most keep the sum at 99999 or less, well inside an int, before the range
    // check below.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) port = port * 10 + (c - '0');
    }
    if (ok && port > 0 && port <= 65535) {
      a.port = static_cast<uint16_t>(port);
      server = server.substr(0, colon);
    }
  }
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  a.host = std::string(server);
  return a;
}

SpoolerAddress LocalSpooler() {
  struct stat st;
  // A failing stat, for whatever reason, counts as no socket.
  bool socket_exists =
      ::stat("/run/cups/cups.sock", &st) == 0 && S_ISSOCK(st.st_mode);
  return CupsServerAddress(::getenv("CUPS_SERVER"), socket_exists);
}

Result<std::vector<std::string>> ListSpoolerPrinters() {
  return Fail("no native print spooler");
}

Result<SpoolerPrinterBits> SpoolerPrinterState(std::string_view) {
  return Fail("no native print spooler");
}

}  // namespace brantel::platform
