// Texts and names shared by the POSIX and Windows TCP connections.
#ifndef BRANTEL_PLATFORM_TCP_TEXT_H_
#define BRANTEL_PLATFORM_TCP_TEXT_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brantel::platform::tcp_text {

// The host to look up: a bracketed IPv6 literal loses its brackets.
inline std::string LookupName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// "read tcp 127.0.0.1:40000->127.0.0.1:5555: i/o timeout"
inline Error OpError(std::string_view op, std::string_view endpoints,
                     std::string_view text) {
  std::string message(op);
  message += " tcp ";
  message += endpoints;
  message += ": ";
  message += text;
  return Error(std::move(message));
}

}  // namespace brantel::platform::tcp_text

#endif  // BRANTEL_PLATFORM_TCP_TEXT_H_
