// Printer addresses: URLs after RFC 3986, as far as IPP printing needs them.
//
// The parser keeps each part as written (percent escapes included), so that
// an address reads back as it was given; the text form percent-encodes only
// what may not stand in its part. libcurl's URL API cannot serve here: it
// turns an empty path into "/", which must stay distinguishable, and it
// refuses an address without a host, which must be kept and fail only when
// sent.
#ifndef BRANTEL_PRINTER_URL_H_
#define BRANTEL_PRINTER_URL_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brantel::printer {

struct Url {
  std::string scheme;                   // lower case; empty when absent
  std::optional<std::string> user;      // user information: the name ...
  std::optional<std::string> password;  // ... and the password after ":"
  std::string host;                     // with its port, if any
  std::string path;
  std::optional<std::string> query;     // after "?"
  std::optional<std::string> fragment;  // after "#"

  // The text form. With `mask_password`, a password reads "xxxxx".
  std::string Text(bool mask_password = false) const;

  // The host without its port (a final colon followed by decimal digits
  // only, or by nothing) and without enclosing square brackets.
  std::string Hostname() const;
};

// Parses `text`. Fails on a control character, a scheme that is empty, a
// character that may not stand in a host name ("invalid character \" \" in
// host name"), a port that is not decimal digits, an unclosed "[" or a bad
// percent escape. Failure texts never hold the password: for an address
// whose user information a strict parse splits elsewhere (a password
// holding "#", "/" or "?"), the fault is told of the address with its
// password masked, or is "invalid userinfo".
Result<Url> ParseUrl(std::string_view text);

// As ParseUrl, and also refuses a host in square brackets that is no IPv6
// address: the check made before a request is sent to the address.
Result<Url> ParseRequestUrl(std::string_view text);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_URL_H_
