#include "base/context.h"

#include <utility>

namespace brantel {

std::shared_ptr<Context> Context::New() {
  return std::shared_ptr<Context>(new Context());
}

std::shared_ptr<Context> Context::WithCancel() {
  std::shared_ptr<Context> child(new Context());
  child->parent_ = shared_from_this();
  Context* raw = child.get();
  // The child's destructor removes this callback, waiting for it when it
  // runs, so the raw pointer never outlives the child.
  // It runs while this context is ending, before Cause() tells the cause:
  // it reads the cause directly.
  child->parent_callback_ = OnDone([this, raw] {
    std::optional<Error> cause;
    {
      std::lock_guard lock(mu_);
      cause = cause_;
    }
    raw->Cancel(cause ? *cause : Error("context canceled"));
  });
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline,
                                               Error cause) {
  std::shared_ptr<Context> child = WithCancel();
  // An earlier deadline of an ancestor ends the parent first, and with it
  // the child; the timer only watches this child's own deadline.
  child->deadline_ = deadline;
  child->deadline_cause_ = std::move(cause);
  child->StartTimer();
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(Clock::duration timeout,
                                              Error cause) {
  return WithDeadline(Clock::now() + timeout, std::move(cause));
}

void Context::StartTimer() {
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!closing_ && !cause_) {
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
          Clock::now() >= *deadline_) {
        break;
      }
    }
    if (closing_ || cause_) return;
    lock.unlock();
    Cancel(*deadline_cause_);
  });
}

Context::~Context() {
  if (parent_) parent_->RemoveOnDone(parent_callback_);
  if (timer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
}

void Context::Cancel(Error cause) {
  // Held from the cause to the end, so that a second Cancel, or an OnDone
  // on another thread, waits until this one has finished.
  std::lock_guard callbacks_lock(callbacks_mu_);
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(cause);
  }
  // The callbacks wake blocking I/O; only then is the end visible to
  // waiters, Done and Cause, so whoever sees it finds that I/O woken.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void Context::Cancel() { Cancel(Error("context canceled")); }

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(mu_);
  if (!done_) return std::nullopt;
  return cause_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, when, [this] { return done_; });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard callbacks_lock(callbacks_mu_);
    std::unique_lock lock(mu_);
    if (!cause_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  if (id == 0) return;
  std::lock_guard callbacks_lock(callbacks_mu_);
  callbacks_.erase(id);
}

}  // namespace brantel
