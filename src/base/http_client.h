// The program's one HTTP client: GET and POST requests to an address given
// in parts, each answer's headers handed to the caller as soon as they are
// in, a body bounded per call, and the transfer ended by the run's context.
//
// An Address is the only form in which a request learns where to go: the
// client never hands a URL text to the transfer library, so a text cannot
// be read one way here and another way there. ParseAddress is the split
// every caller uses.
//
// The real client is libcurl's (NewCurlClient, DefaultClient); tests hand
// code a FakeClient (base/http_fakes.h). Thread-safe: any number of sessions
// on different threads; one Session serves one thread at a time.
#ifndef BRANTEL_BASE_HTTP_CLIENT_H_
#define BRANTEL_BASE_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brantel::http {

// Where a request goes, each part as it stands in a URL (percent escapes
// kept).
struct Address {
  std::string scheme;  // lower case: "http", "https", or another to refuse
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // a name, an IPv4 address or "[IPv6]"; empty: none
  std::string port;  // decimal digits; empty: the scheme's default
  std::string path;  // empty or starting with "/"
  std::optional<std::string> query;
  // When set, the connection goes to this Unix domain socket and `host`
  // only names the peer in the request.
  std::string unix_socket;
};

// Splits an absolute URL after RFC 3986: scheme, "//" and an authority up
// to the first "/", "?" or "#" (user information up to its last "@", then
// the host and an optional port), path, query; a fragment is dropped. An
// address without "//" or with an empty authority has no host: it parses,
// and every request to it fails. Fails on a control character, on what
// libcurl's URL parser refuses (with its text: "Malformed input to a URL
// function"), an unclosed "[" or a port that is not decimal digits;
// failure texts never repeat the address. A scheme libcurl does not know
// parses, and requests to it fail.
Result<Address> ParseAddress(std::string_view text);

// `text` with the password of any user information replaced by "xxxxx":
// everything from the first ":" after the scheme's "://" (or the start) up
// to the last "@", when there is such a colon before that "@". Taking the
// last "@" covers passwords holding "#", "/", "?" or "@" that a strict
// parse would split elsewhere.
std::string MaskUserInfo(std::string_view text);

// One response, as far as it has been received.
struct Response {
  long code = 0;
  // The status line after the protocol version: "404 Not Found".
  std::string status;
  // Header fields in the order received, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;

  // How the body ended; `body_error` is set for all but kComplete.
  enum class BodyEnd { kComplete, kBroken, kOverLimit, kRefused };
  BodyEnd body_end = BodyEnd::kComplete;
  std::optional<Error> body_error;

  // The values of the header `name` (any letter case), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// An address of a host, found by other means than the system's resolver.
struct HostAddress {
  std::string ip;  // "192.0.2.7" or "2001:db8::7", without brackets
};

// Asked for the addresses of the host name `host` (as the address names
// it) after the system's resolver found none; returns them in the order
// to try, or none.
using HostFallback = std::function<std::vector<HostAddress>(
    Context& ctx, const std::string& host)>;

// The capacity a body's buffer of `capacity` bytes grows to when it must
// hold `needed` bytes (more than `capacity`): twice the capacity, or what
// is needed if that is more, but never more than `limit` unless `needed`
// is.
size_t BodyCapacity(size_t capacity, size_t needed, size_t limit);

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  Address address;
  // Header lines ("Name: value") added to the library's own. A POST
  // never asks for "100 Continue": a peer that does not know it would
  // hold every request for the library's wait of a second.
  std::vector<std::string> headers;
  // A POST body: these pieces one after the other, never joined. Sent with
  // a declared length when `chunked` is false, else in chunks.
  std::vector<std::span<const char>> body;
  bool chunked = false;
  // Basic credentials, when given (they win over the address's own).
  std::optional<std::string> basic_user;
  std::optional<std::string> basic_password;
  // The whole exchange ends by then ("Operation timed out ...").
  Deadline deadline;
  // When above zero, the most time that finding the peer and setting up
  // the connection (the name lookup, TCP and TLS) may take, over all the
  // addresses tried; zero leaves libcurl's own limit (300 s).
  std::chrono::milliseconds connect_limit{0};
  // When above zero, the exchange ends once no byte has been sent or
  // received for this long ("nothing sent or received for N s"); time
  // counts from the start of each attempt and again from every byte
  // that moves. A peer that keeps taking or giving bytes, however slowly,
  // is never cut off by it. Checked about once a second. The bytes are
  // counted as they are handed to the system or taken from it: a sender
  // sees the peer take them only as the system's send buffer drains (see
  // on_socket).
  std::chrono::milliseconds stall_limit{0};
  // When set, called with each socket the transfer opens (a descriptor, or
  // a SOCKET on Windows) before it connects.
  std::function<void(intptr_t socket)> on_socket;
  // The most body bytes kept; more ends the transfer with kOverLimit.
  size_t body_limit = size_t{64} << 20;
  // Called once the final response's header fields are in (a 1xx answer
  // is skipped). A failure reads no body: the transfer ends and the
  // response is returned with BodyEnd::kRefused and that error.
  std::function<Status(const Response&)> on_headers;
  // Asked before each piece of the body is kept, with its size in bytes.
  // A failure ends the transfer with BodyEnd::kBroken and that error.
  // The body's buffer grows as BodyCapacity says, so a caller that counts
  // the memory knows each buffer's size in advance.
  std::function<Status(size_t)> on_body;
  // When set and the system's resolver cannot resolve the address's host
  // name, the request is made once more, to the addresses this returns
  // (if any), with the name kept in the Host header and as the TLS name;
  // otherwise the request fails as without it. The session may go on
  // using these addresses for later requests to the same name and port.
  HostFallback resolve_fallback;
};

// The failure of a response with a header line longer than the transfer
// library holds (100 KiB), which the library reports as "Out of memory".
inline constexpr std::string_view kHeadersTooLarge =
    "response headers larger than 100 KiB";

// A run of requests through one connection where the peer allows it.
class Session {
 public:
  virtual ~Session() = default;

  // Sends `request` and waits for the answer. Fails, with nothing
  // received, on an address without a host ("no host in address"), a
  // scheme other than http and https, no connection, the time limit or
  // the context ending (its cause), or response headers too large for
  // the library (kHeadersTooLarge). A response whose body broke off is
  // returned with body_end and body_error set. No failure text holds the
  // address's password.
  virtual Result<Response> Send(Context& ctx, const Request& request) = 0;

  // After a failed Send: the system's error number of a connection that
  // could not be made, else 0.
  virtual int ConnectErrno() const = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // A new session; fails when the library cannot be set up.
  virtual Result<std::unique_ptr<Session>> NewSession() = 0;

  // One request in a session of its own.
  Result<Response> Send(Context& ctx, const Request& request);
};

// The libcurl client.
std::unique_ptr<Client> NewCurlClient();

// The process's libcurl client, made on first use.
Client& DefaultClient();

}  // namespace brantel::http

#endif  // BRANTEL_BASE_HTTP_CLIENT_H_
