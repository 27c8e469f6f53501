// The HTTP side of IPP printing: one POST whose body is the encoded
// request and then the document, sent with chunked transfer coding because
// its length is not declared.
#include <utility>

#include "base/http_client.h"
#include "platform/tcp.h"
#include "printer/print_ipp.h"
#include "printer/resolve.h"

namespace brantel::printer {
namespace {

// A printer's answer to a Print-Job is small; a body beyond this is no IPP
// response, and reading it on would only fill memory.
constexpr size_t kMaxResponseBody = 16 << 20;

// The connection's send buffer. Linux doubles it and lets a writer on
// again once a third has drained: a printer taking 1 KiB a second moves
// the count of sent bytes every 21 s or so, well within the stall limit.
// Still some 60 MB a second at a round trip of a millisecond.
constexpr int kSendBuffer = 32 << 10;

}  // namespace

Result<HttpResponse> PostIpp(http::Client& client, Context& ctx,
                             const IppPost& post, const IppLimits& limits) {
  auto address = http::ParseAddress(post.url);
  if (!address) return Fail(address.error());
  http::Request request;
  request.method = "POST";
  request.address = std::move(*address);
  request.headers = {"Content-Type: application/ipp",
                     "Accept: application/ipp"};
  request.body = {
      std::span<const char>(post.ipp_request.data(), post.ipp_request.size()),
      post.document};
  request.chunked = true;
  request.basic_user = post.user;
  request.basic_password = post.password;
  request.body_limit = kMaxResponseBody;
  request.connect_limit = limits.connect;
  request.stall_limit = limits.stall;
  request.on_socket = [](intptr_t socket) {
    platform::SetSendBuffer(socket, kSendBuffer);
  };
  // Printers found by the listing are named in the domain "local", which
  // many systems' resolvers do not look up.
  request.resolve_fallback = ResolveLocalHost;
  auto sent = client.Send(ctx, request);
  if (!sent) return Fail(sent.error());
  if (sent->body_end == http::Response::BodyEnd::kOverLimit) {
    return Fail("response body larger than " +
                std::to_string(kMaxResponseBody >> 20) + " MiB");
  }
  if (sent->body_error) return Fail(*sent->body_error);
  HttpResponse response;
  response.code = static_cast<int>(sent->code);
  response.status =
      sent->status.empty() ? std::to_string(sent->code) : sent->status;
  response.body.assign(sent->body.begin(), sent->body.end());
  return response;
}

}  // namespace brantel::printer
