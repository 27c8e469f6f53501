// Snapshots from IP cameras: one HTTP GET on the camera's URL, with no
// authentication, Basic or Digest, whose answer must be a JPEG image; the
// image is reduced below 200 KB before it is returned.
//
// The HTTP exchange goes through the small HttpSession interface, so tests
// hand the capture a scripted session; OpenHttpSession (curl_session.h) is
// the real one.
#ifndef BRANTEL_CAMERA_CAPTURE_H_
#define BRANTEL_CAMERA_CAPTURE_H_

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
#include "base/http_client.h"
#include "camera/budget.h"
#include "camera/camera.h"
#include "camera/jpeg.h"

namespace brantel::camera {

// The largest response body a capture reads: far above any snapshot, low
// enough that a broken or hostile camera cannot exhaust memory.
inline constexpr size_t kBodyLimit = size_t{64} << 20;

// One capture's connection to a camera: GET requests to one URL, one at a
// time, through one transfer handle.
class HttpSession {
 public:
  virtual ~HttpSession() = default;

  // Sends a GET with the header lines `headers` ("Name: value") added and
  // no others of our own. Fails when no response came (connection, time
  // limit, the context ended); a response whose body broke off is returned
  // with body_error set.
  virtual Result<http::Response> Get(Context& ctx,
                                     std::span<const std::string> headers) = 0;

  // The request target as sent: path and query.
  virtual std::string RequestUri() const = 0;

  // Has every later response body reserve its memory in `memory` before
  // it grows; a body that the budget cannot take ends with body_error set
  // to the budget's refusal. The reservation outlives the session and
  // every body it returns. Sessions that keep no large bodies may ignore
  // it.
  virtual void KeepBodiesIn(Reservation* memory) { (void)memory; }
};

// Why a capture's work should stop now: the command's end (its cause), or
// `deadline` passed ("Operation timed out after N milliseconds", counted
// from `started`: the text of the transfer's own limit); else success.
Status StopReason(Context& ctx, std::chrono::steady_clock::time_point started,
                  const http::Deadline& deadline);

// Reduces a JPEG below `limit` bytes (returned as it is when already at
// most `limit` bytes) within `limits`.
using LimitedReducer = std::function<Result<std::vector<uint8_t>>(
    std::span<const uint8_t>, size_t limit, const ReduceLimits& limits)>;

// What a capture uses: the HTTP session for a URL (failing when the URL
// cannot be made into a request) whose exchanges all end by `deadline`,
// the JPEG reduction (below kImageSizeLimit, or a camera's share of a
// shared budget, within the capture's memory and time), and the Digest
// client nonce.
struct CaptureDeps {
  std::function<Result<std::unique_ptr<HttpSession>>(const std::string& url,
                                                     http::Deadline deadline)>
      open;
  LimitedReducer reduce;
  std::function<Result<std::string>()> cnonce;
};

// Fails with "username and password must be provided when camera requires
// authentication" when an authentication other than none is selected
// without a user name or a password.
Status Validate(const Camera& camera);

// Checks a final response: 401, then 200 with the content type exactly
// "image/jpeg", then any other status, with the messages the browser sees.
Status ValidateResponse(const http::Response& response);

// Takes one snapshot. Failures, from the outside in:
//   "username and password must be provided ..." (no request is made)
//   "creating camera request: ..."       the URL is unusable
//   "sending request to camera: ..."     connection, time limit, Digest,
//                                        the context ended
//   the ValidateResponse texts
//   "reading camera response body: ..."  cut short, above kBodyLimit, or
//                                        refused by the memory budget
//   the reduction's failures; when the time limit passes during the
//   reduction, "decoding JPEG data: " or "encoding JPEG data during
//   compression: " and "Operation timed out after N milliseconds"
// The password never appears in a failure text.
//
// The body and the reduction reserve their memory in `budget`, which
// other captures may share; with none, the capture has a budget of
// kCaptureMemoryBudget of its own.
Result<ImageMessage> CaptureImage(const Camera& camera, Context& ctx,
                                  const CaptureDeps& deps,
                                  MemoryBudget* budget = nullptr);

// The most threads that CaptureImages and FitImages run at once.
inline constexpr size_t kCaptureThreads = 32;

// Takes a snapshot from every camera, on up to kCaptureThreads threads
// (the cameras in list order as threads come free), and returns one result
// per camera in the order the captures finish. Every camera's time limit
// counts from the call: one that waited for a thread has that much less,
// and one whose limit passed while it waited fails with the limit's text
// ("sending request to camera: Operation timed out after N milliseconds")
// without a request. A failed
// capture is logged at ERROR ("capturing image from camera NAME: ...") and
// gives a result with has_error set and no image. Ending `ctx` ends every
// capture. An empty list gives an empty result at once. The captures share
// one budget of kCaptureMemoryBudget: a camera whose body or reduction
// would pass it fails, the others go on.
//
// The images' Base64 text must fit `base64_budget` bytes together: when an
// equal share of it is smaller than the Base64 text of an image of
// kImageSizeLimit bytes, every image is reduced once, below the largest
// size whose Base64 text fits the share, instead of below kImageSizeLimit.
// `on_share` (when given) is called once, with the share, before the
// first image that is larger than the share is reduced to it.
std::vector<CaptureImagesResult> CaptureImages(
    const Cameras& cameras, Context& ctx, const CaptureDeps& deps,
    size_t base64_budget = SIZE_MAX,
    const std::function<void(size_t share)>& on_share = {});

// Makes the images of `results` fit `base64_budget` bytes of Base64 text
// together: images smaller than an equal share keep their bytes, the
// others are reduced again under the share that is left (in parallel on
// up to kCaptureThreads threads, sharing a memory budget of
// kCaptureMemoryBudget). An image that cannot be reduced that far is dropped,
// its result marked has_error and the reason logged at ERROR.
void FitImages(std::vector<CaptureImagesResult>* results, size_t base64_budget,
               const LimitedReducer& reduce);

// The length of the Base64 text of `n` bytes.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_CAPTURE_H_
