// Context: the run's cancellation signal, shared by every task of a run.
//
// A context ends once, when it is cancelled, when its deadline passes or
// when its parent ends, and remembers why (its cause). The first cause set
// wins; cancelling again changes nothing. All methods are thread-safe.
//
// Blocking I/O that cannot watch Done() registers a callback with OnDone to
// be woken (a port is closed, a socket shut down) when the context ends.
#ifndef BRANTEL_BASE_CONTEXT_H_
#define BRANTEL_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace brantel {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that ends only when cancelled.
  static std::shared_ptr<Context> New();

  // A child that ends with this context (taking its cause) or when
  // cancelled itself.
  std::shared_ptr<Context> WithCancel();

  // A child that also ends at `deadline` with `cause`.
  std::shared_ptr<Context> WithDeadline(Clock::time_point deadline,
                                        Error cause);
  std::shared_ptr<Context> WithTimeout(Clock::duration timeout, Error cause);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with `cause` unless it has ended already.
  void Cancel(Error cause);
  // Ends the context with the plain cause "context canceled".
  void Cancel();

  // True once the context has ended. Never blocks.
  bool Done() const;

  // The cause, once the context has ended; empty before.
  std::optional<Error> Cause() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context ends; at once, on this thread, when it
  // has ended already. The end becomes visible (Done, Cause, the waits)
  // only after every callback has returned. Returns a handle for RemoveOnDone.
  // `fn` runs on the thread that ends the context and must not block.
  using CallbackId = uint64_t;
  CallbackId OnDone(std::function<void()> fn);
  // Forgets a callback. When it is running on another thread, waits for it.
  void RemoveOnDone(CallbackId id);

 private:
  Context() = default;
  void StartTimer();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> cause_;  // set when the context starts to end
  bool done_ = false;           // set once its callbacks have run
  std::optional<Clock::time_point> deadline_;
  std::optional<Error> deadline_cause_;

  std::recursive_mutex callbacks_mu_;  // held while callbacks run
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId next_id_ = 1;

  std::shared_ptr<Context> parent_;
  CallbackId parent_callback_ = 0;
  std::thread timer_;
  bool closing_ = false;
};

}  // namespace brantel

#endif  // BRANTEL_BASE_CONTEXT_H_
