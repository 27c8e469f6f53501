// The HTTP session of a capture over the program's HTTP client: one client
// session per capture, reused for the Digest retry.
#ifndef BRANTEL_CAMERA_CURL_SESSION_H_
#define BRANTEL_CAMERA_CURL_SESSION_H_

#include <memory>
#include <string>

#include "base/http_client.h"
#include "camera/capture.h"

namespace brantel::camera {

// Opens a session for `url` on `client`. Fails with the address parser's
// text when `url` is not a usable absolute URL; an address without a host
// opens, and its exchanges fail with "no host in address". Every exchange
// of the session ends by `deadline` ("Operation timed out ..."); redirects
// are not followed; proxy and certificate checks are libcurl's defaults.
// An answer that ValidateResponse refuses is returned as soon as its
// header fields are in, without its body. A body beyond kBodyLimit ends
// the transfer with "response body exceeds the limit of 67108864 bytes".
Result<std::unique_ptr<HttpSession>> OpenHttpSession(http::Client& client,
                                                     const std::string& url,
                                                     http::Deadline deadline);

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_CURL_SESSION_H_
