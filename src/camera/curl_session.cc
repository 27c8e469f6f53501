#include "camera/curl_session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace brantel::camera {
namespace {

class ClientSession : public HttpSession {
 public:
  ClientSession(std::unique_ptr<http::Session> session, http::Address address,
                http::Deadline deadline)
      : session_(std::move(session)),
        address_(std::move(address)),
        deadline_(deadline),
        started_(std::chrono::steady_clock::now()) {}

  Result<http::Response> Get(Context& ctx,
                             std::span<const std::string> headers) override {
    http::Request request;
    request.method = "GET";
    request.address = address_;
    request.headers.assign(headers.begin(), headers.end());
    request.deadline = deadline_;
    request.body_limit = kBodyLimit;
    // A refused answer (a stream, an error page) is not read at all.
    request.on_headers = ValidateResponse;
    // The budget holds the body's buffer, reserved before the client grows
    // the buffer to it (as http::BodyCapacity says), and the buffer it has
    // outgrown: the allocator may keep a freed block's pages until it is
    // asked to give them back, which giving the bytes back does. By the
    // next growth every buffer but the current one has been freed.
    // While other captures hold the budget (reducing their images), the
    // body waits for them rather than failing.
    size_t received = 0;
    size_t reserved = 0;
    size_t outgrown = 0;
    if (memory_ != nullptr) {
      request.on_body = [this, &ctx, &received, &reserved,
                         &outgrown](size_t bytes) -> Status {
        // The client asks only for pieces within the body limit, so a
        // growth is always to more than is reserved.
        if (received + bytes > reserved) {
          const size_t capacity =
              http::BodyCapacity(reserved, received + bytes, kBodyLimit);
          memory_->Shrink(outgrown);
          outgrown = 0;
          auto stop = [this, &ctx] {
            return StopReason(ctx, started_, deadline_);
          };
          if (Status s = memory_->Grow(capacity, stop); !s) return s;
          outgrown = reserved;
          reserved = capacity;
        }
        received += bytes;
        return {};
      };
    }
    auto sent = session_->Send(ctx, request);
    if (memory_ != nullptr) memory_->Shrink(outgrown);
    for (std::string& h : request.headers) std::fill(h.begin(), h.end(), '\0');
    if (!sent) {
      if (sent.error().message() == http::kHeadersTooLarge) {
        return Fail("camera " + sent.error().message());
      }
      return Fail(sent.error());
    }
    return std::move(*sent);
  }

  std::string RequestUri() const override {
    std::string uri = address_.path.empty() ? "/" : address_.path;
    if (address_.query) uri += "?" + *address_.query;
    return uri;
  }

  void KeepBodiesIn(Reservation* memory) override { memory_ = memory; }

 private:
  std::unique_ptr<http::Session> session_;
  http::Address address_;
  http::Deadline deadline_;
  std::chrono::steady_clock::time_point started_;
  Reservation* memory_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<HttpSession>> OpenHttpSession(http::Client& client,
                                                     const std::string& url,
                                                     http::Deadline deadline) {
  auto address = http::ParseAddress(url);
  if (!address) return Fail(address.error());
  auto session = client.NewSession();
  if (!session) return Fail(session.error());
  return std::unique_ptr<HttpSession>(std::make_unique<ClientSession>(
      std::move(*session), std::move(*address), deadline));
}

}  // namespace brantel::camera
