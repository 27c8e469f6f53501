// The HTTP session of a capture over libcurl: one transfer handle per
// capture, reused for the Digest retry.
#ifndef BRANTEL_CAMERA_CURL_SESSION_H_
#define BRANTEL_CAMERA_CURL_SESSION_H_

#include <memory>
#include <string>

#include "camera/capture.h"

namespace brantel::camera {

// Opens a session for `url`. Fails with the URL parser's text when `url`
// is not a usable absolute URL. Every exchange of the session ends by
// `deadline` ("Operation timed out ..."); redirects are not followed;
// proxy and certificate checks are libcurl's defaults. A body beyond
// kBodyLimit ends the transfer with "response body exceeds the limit of
// 67108864 bytes".
Result<std::unique_ptr<HttpSession>> OpenCurlSession(const std::string& url,
                                                     Deadline deadline);

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_CURL_SESSION_H_
