// A scripted HTTP client for tests: records every request and answers each
// with the next scripted result, honouring the request's header check,
// body limit and body hook as the real client does.
#ifndef BRANTEL_BASE_HTTP_FAKES_H_
#define BRANTEL_BASE_HTTP_FAKES_H_

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"

namespace brantel::http {

class FakeClient : public Client {
 public:
  // What a request carried, copied.
  struct Sent {
    std::string method;
    Address address;
    std::vector<std::string> headers;
    std::string body;
    bool chunked = false;
    std::optional<std::string> basic_user;
    std::optional<std::string> basic_password;
    Deadline deadline;
    size_t body_limit = 0;
    std::chrono::milliseconds connect_limit{0};
    std::chrono::milliseconds stall_limit{0};
    bool on_socket = false;
  };

  // Answers the next requests, in order; when the script is empty a
  // request fails with "no answer scripted".
  void Answer(Result<Response> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(std::move(answer));
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  Result<std::unique_ptr<Session>> NewSession() override {
    return std::unique_ptr<Session>(std::make_unique<FakeSession>(this));
  }

 private:
  class FakeSession : public Session {
   public:
    explicit FakeSession(FakeClient* client) : client_(client) {}
    Result<Response> Send(Context& ctx, const Request& request) override {
      return client_->Take(ctx, request);
    }
    int ConnectErrno() const override { return 0; }

   private:
    FakeClient* client_;
  };

  Result<Response> Take(Context& ctx, const Request& request) {
    Sent s{request.method,         request.address,
           request.headers,        {},
           request.chunked,        request.basic_user,
           request.basic_password, request.deadline,
           request.body_limit,     request.connect_limit,
           request.stall_limit,    request.on_socket != nullptr};
    for (const auto& piece : request.body)
      s.body.append(piece.data(), piece.size());
    Result<Response> answer = Fail("no answer scripted");
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(std::move(s));
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (ctx.Done()) return Fail(*ctx.Cause());
    if (request.address.host.empty() && request.address.unix_socket.empty()) {
      return Fail("no host in address");
    }
    if (!answer) return answer;
    Response& r = *answer;
    std::vector<uint8_t> body = std::move(r.body);
    r.body.clear();
    if (request.on_headers) {
      if (Status st = request.on_headers(r); !st) {
        r.body_end = Response::BodyEnd::kRefused;
        r.body_error = st.error();
        return answer;
      }
    }
    if (body.size() > request.body_limit) {
      r.body_end = Response::BodyEnd::kOverLimit;
      r.body_error = Error("response body exceeds the limit of " +
                           std::to_string(request.body_limit) + " bytes");
      return answer;
    }
    if (request.on_body && !body.empty()) {
      if (Status st = request.on_body(body.size()); !st) {
        r.body_end = Response::BodyEnd::kBroken;
        r.body_error = st.error();
        return answer;
      }
    }
    r.body = std::move(body);
    return answer;
  }

  mutable std::mutex mu_;
  std::deque<Result<Response>> script_;
  std::vector<Sent> sent_;
};

}  // namespace brantel::http

#endif  // BRANTEL_BASE_HTTP_FAKES_H_
