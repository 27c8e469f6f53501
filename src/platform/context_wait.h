// For the files of this folder only: waiting for a context to end
// together with something else.
#ifndef BRANTEL_PLATFORM_CONTEXT_WAIT_H_
#define BRANTEL_PLATFORM_CONTEXT_WAIT_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace brantel::platform {

// The cause of an ended `ctx` as the text of a failure.
inline std::string CauseText(const Context& ctx) {
  std::optional<Error> cause = ctx.Cause();
  return cause ? cause->message() : "context canceled";
}

// Runs `call`, which blocks and cannot be cancelled (a name lookup), on a
// thread of its own and waits for it while `ctx` lasts. Returns its result,
// or nothing when `ctx` ended first; the thread then runs on and hands its
// late result to `discard`.
template <typename T>
std::optional<T> CallWhileContextLasts(Context& ctx, std::function<T()> call,
                                       std::function<void(T&)> discard) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
    bool ended = false;      // ctx ended while waiting
    bool abandoned = false;  // nobody waits any more
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call), discard = std::move(discard)] {
    T result = call();
    std::lock_guard lock(state->mu);
    if (state->abandoned) {
      discard(result);
      return;
    }
    state->result = std::move(result);
    state->cv.notify_all();
  }).detach();
  // The callback only sets a flag: it may run under the context's locks.
  Context::CallbackId id = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });
  std::optional<T> result;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->result || state->ended; });
    if (state->result) {
      result = std::move(state->result);
    } else {
      state->abandoned = true;
    }
  }
  ctx.RemoveOnDone(id);
  return result;
}

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_CONTEXT_WAIT_H_
