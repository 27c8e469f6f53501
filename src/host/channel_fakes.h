// A channel in memory for tests: serves the messages it is given, one per
// read, and keeps every frame posted.
#ifndef BRANTEL_HOST_CHANNEL_FAKES_H_
#define BRANTEL_HOST_CHANNEL_FAKES_H_

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/channel.h"

namespace brantel::host {

class FakeChannel : public Channel {
 public:
  // The JSON text of the next message to read; once they are used up,
  // reads fail with kEndOfInput.
  void Give(std::string json_text) { input_.push_back(std::move(json_text)); }

  Status ReadFields(json::FieldSet& fields, std::string_view type) override {
    if (input_.empty()) return Fail(Error("EOF", Error::Kind::kEndOfInput));
    std::string text = std::move(input_.front());
    input_.pop_front();
    return json::DecodeFirstFields(text, fields, type);
  }

  Status PostJson(std::string_view json_text) override {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return Fail(Error("run interrupted", Error::Kind::kInterrupted));
    }
    posted_.emplace_back(json_text);
    return OkStatus();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

  // The bodies of the frames posted, in order.
  std::vector<std::string> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::deque<std::string> input_;
  std::mutex mu_;
  std::vector<std::string> posted_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace brantel::host

#endif  // BRANTEL_HOST_CHANNEL_FAKES_H_
