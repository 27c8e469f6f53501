#include "camera/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/log.h"
#include "camera/digest.h"
#include "camera/digest_challenge.h"
#include "platform/allocator.h"

namespace brantel::camera {
namespace {

// The longest time limit taken as given; a larger one (up to 2^63 s) is as
// good as none and would overflow the clock.
constexpr int64_t kLongestTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

http::Deadline DeadlineFor(std::chrono::steady_clock::time_point started,
                           int64_t timeout_seconds) {
  if (timeout_seconds <= 0 || timeout_seconds > kLongestTimeoutSeconds) {
    return std::nullopt;
  }
  return started + std::chrono::seconds(timeout_seconds);
}

// A URL reaches the transfer library as a C string: a NUL would cut it
// short and fetch another address, and line breaks have no place in a
// request line.
Status CheckUrl(std::string_view url) {
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("invalid control character in URL");
  }
  return OkStatus();
}

std::string BasicAuthorization(const Camera& camera) {
  std::string credentials = camera.username + ":" + camera.password;
  std::string header = "Authorization: Basic ";
  base64::Encode(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(credentials.data()),
                     credentials.size()),
                 &header);
  std::fill(credentials.begin(), credentials.end(), '\0');
  return header;
}

// The exchange of one capture: the GET, and for Digest the answer to the
// camera's challenge.
Result<http::Response> Exchange(const Camera& camera, HttpSession& session,
                                Context& ctx, const CaptureDeps& deps) {
  std::vector<std::string> headers;
  if (camera.auth_type == kAuthTypeBasic) {
    headers.push_back(BasicAuthorization(camera));
  }
  auto first = session.Get(ctx, headers);
  for (std::string& h : headers) std::fill(h.begin(), h.end(), '\0');
  if (!first) return Fail(first.error());
  if (camera.auth_type != kAuthTypeDigest || first->code != 401) {
    return first;
  }
  Result<std::optional<DigestChallenge>> challenge =
      ChooseDigestChallenge(first->Values("WWW-Authenticate"));
  if (!challenge) {
    return Fail("parsing digest challenge: " + challenge.error().message());
  }
  if (!*challenge) return first;
  auto cnonce = deps.cnonce();
  if (!cnonce) return Fail(cnonce.error().Wrap("digest"));
  std::string uri = session.RequestUri();
  auto authorization = DigestAuthorization(
      **challenge,
      DigestRequest{camera.username, camera.password, "GET", uri, *cnonce});
  if (!authorization) return Fail(authorization.error().Wrap("digest"));
  std::string line = "Authorization: " + *authorization;
  return session.Get(ctx, std::span<const std::string>(&line, 1));
}

}  // namespace

Status Validate(const Camera& camera) {
  if (camera.auth_type != kAuthTypeNone &&
      (camera.username.empty() || camera.password.empty())) {
    return Fail(
        "username and password must be provided when camera requires "
        "authentication");
  }
  return OkStatus();
}

Status ValidateResponse(const http::Response& response) {
  if (response.code == 401) {
    return Fail(
        "unauthorized: check authentication type, username, and password "
        "for camera");
  }
  if (response.code == 200) {
    std::vector<std::string> types = response.Values("Content-Type");
    if (types.empty() || types.front().empty()) {
      return Fail("content-type header is missing in response");
    }
    if (types.front() != "image/jpeg") {
      return Fail("only image/jpeg content type is supported, got: " +
                  types.front());
    }
    return OkStatus();
  }
  return Fail("unexpected status code: " + std::to_string(response.code));
}

Status StopReason(Context& ctx, std::chrono::steady_clock::time_point started,
                  const http::Deadline& deadline) {
  if (ctx.Done()) return Fail(*ctx.Cause());
  const auto now = std::chrono::steady_clock::now();
  if (deadline && now >= *deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
    return Fail("Operation timed out after " + std::to_string(ms.count()) +
                " milliseconds");
  }
  return OkStatus();
}

namespace {

// Runs `task(i)` for every i below `count` on at most `threads` threads
// (this one included when no thread can be started), taking the indexes in
// order, and returns when every call has returned.
void RunOnPool(size_t count, size_t threads,
               const std::function<void(size_t)>& task) {
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(std::min(count, threads));
  for (size_t k = 0; k < std::min(count, threads); ++k) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    }
  }
  if (pool.empty()) work();
  for (std::thread& t : pool) t.join();
}

// One capture, as CaptureImage, whose time limit counts from `started`.
Result<ImageMessage> CaptureFrom(
    const Camera& camera, Context& ctx, const CaptureDeps& deps,
    MemoryBudget* budget, std::chrono::steady_clock::time_point started) {
  if (auto s = Validate(camera); !s) return Fail(s.error());
  if (auto s = CheckUrl(camera.url); !s) {
    return Fail(s.error().Wrap("creating camera request"));
  }
  const http::Deadline deadline = DeadlineFor(started, camera.timeout);
  std::optional<MemoryBudget> own_budget;
  if (budget == nullptr) budget = &own_budget.emplace(kCaptureMemoryBudget);
  // Declared before the session and the response, whose bodies it counts.
  Reservation memory(budget);
  auto session = deps.open(camera.url, deadline);
  if (!session) return Fail(session.error().Wrap("creating camera request"));
  (*session)->KeepBodiesIn(&memory);

  // A capture that waited for its turn may find its time already up.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    Status late = StopReason(ctx, started, deadline);
    return Fail(late.error().Wrap("sending request to camera"));
  }
  auto response = Exchange(camera, **session, ctx, deps);
  if (!response) {
    return Fail(response.error().Wrap("sending request to camera"));
  }
  if (auto s = ValidateResponse(*response); !s) return Fail(s.error());
  if (response->body_error) {
    return Fail(response->body_error->Wrap("reading camera response body"));
  }
  // The time limit covers the reduction too; its text is the one of the
  // transfer's limit.
  ReduceLimits limits;
  limits.memory = &memory;
  limits.stop = [&ctx, started, deadline] {
    return StopReason(ctx, started, deadline);
  };
  auto image = deps.reduce(response->body, kImageSizeLimit, limits);
  if (!image) return Fail(image.error());
  return ImageMessage{camera.name, std::move(*image)};
}

}  // namespace

Result<ImageMessage> CaptureImage(const Camera& camera, Context& ctx,
                                  const CaptureDeps& deps,
                                  MemoryBudget* budget) {
  return CaptureFrom(camera, ctx, deps, budget,
                     std::chrono::steady_clock::now());
}

std::vector<CaptureImagesResult> CaptureImages(
    const Cameras& cameras, Context& ctx, const CaptureDeps& deps,
    size_t base64_budget, const std::function<void(size_t share)>& on_share) {
  std::vector<CaptureImagesResult> results;
  if (cameras.empty()) return results;
  results.reserve(cameras.size());
  // The captures' threads allocate and free large blocks: freed memory of
  // one serves the others, and the process stays near the budget.
  platform::ShareHeapsAmongThreads();

  // Each image is reduced once, to its share of the budget, rather than
  // below kImageSizeLimit first and again when the images together are
  // too large.
  const size_t share = base64_budget / cameras.size();
  const size_t share_limit = share / 4 * 3;  // its Base64 text fits
  CaptureDeps shared = deps;
  std::once_flag told;
  if (share_limit < kImageSizeLimit) {
    shared.reduce = [&deps, &told, &on_share, share, share_limit](
                        std::span<const uint8_t> jpeg, size_t limit,
                        const ReduceLimits& limits) {
      if (jpeg.size() > share_limit && on_share) {
        std::call_once(told, on_share, share);
      }
      return deps.reduce(jpeg, std::min(limit, share_limit), limits);
    };
  }

  MemoryBudget budget(kCaptureMemoryBudget);
  // Every camera's time limit counts from here, as if all had started at
  // once: a camera that waits for a free thread has that much less time,
  // and the command ends when the longest limit would have ended it.
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  auto deliver = [&](CaptureImagesResult r) {
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(std::move(r));
  };
  RunOnPool(cameras.size(), kCaptureThreads, [&](size_t i) {
    const Camera& camera = cameras[i];
    auto image = CaptureFrom(camera, ctx, shared, &budget, started);
    if (!image) {
      log::Error("capturing image from camera " + camera.name + ": " +
                 image.error().message());
      deliver(
          CaptureImagesResult{camera.name, {}, true, image.error().message()});
      return;
    }
    std::vector<uint8_t> bytes = image->image_data
                                     ? std::move(*image->image_data)
                                     : std::vector<uint8_t>();
    deliver(CaptureImagesResult{camera.name, std::move(bytes), false, {}});
  });
  return results;
}

void FitImages(std::vector<CaptureImagesResult>* results, size_t base64_budget,
               const LimitedReducer& reduce) {
  std::vector<CaptureImagesResult*> images;
  for (CaptureImagesResult& r : *results) {
    if (!r.image_data.empty()) images.push_back(&r);
  }
  std::sort(images.begin(), images.end(), [](auto* a, auto* b) {
    return a->image_data.size() < b->image_data.size();
  });
  // Smallest first: an image below an equal share of what is left keeps
  // its bytes and leaves the rest to the larger ones.
  size_t left = base64_budget;
  size_t i = 0;
  for (; i < images.size(); ++i) {
    size_t share = left / (images.size() - i);
    size_t need = Base64Length(images[i]->image_data.size());
    if (need > share) break;
    left -= need;
  }
  if (i == images.size()) return;
  size_t share = left / (images.size() - i);
  // The largest byte count whose Base64 text fits the share.
  size_t limit = share / 4 * 3;

  MemoryBudget budget(kCaptureMemoryBudget);
  std::vector<std::optional<Error>> errors(images.size());
  auto reduce_one = [&](size_t k) {
    Reservation memory(&budget);
    ReduceLimits limits;
    limits.memory = &memory;
    auto reduced = reduce(images[k]->image_data, limit, limits);
    if (!reduced) {
      errors[k] = reduced.error();
    } else if (reduced->size() > limit) {
      errors[k] = Error("cannot compress image below " + std::to_string(limit) +
                        " bytes");
    } else {
      images[k]->image_data = std::move(*reduced);
    }
  };
  RunOnPool(images.size() - i, kCaptureThreads,
            [&](size_t k) { reduce_one(i + k); });
  for (size_t k = i; k < images.size(); ++k) {
    if (!errors[k]) continue;
    log::Error("capturing image from camera " + images[k]->camera_name + ": " +
               errors[k]->message());
    images[k]->image_data.clear();
    images[k]->has_error = true;
    images[k]->error = errors[k]->message();
  }
}

}  // namespace brantel::camera
