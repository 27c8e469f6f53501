#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace brantel {
namespace {

using namespace std::chrono_literals;

TEST(Context, FirstCauseWins) {
  auto ctx = Context::New();
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Cause().has_value());
  ctx->Cancel(Error("cancelled by user interrupt"));
  ctx->Cancel();
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Cause()->message(), "cancelled by user interrupt");
}

TEST(Context, DeadlineEndsTheChildWithItsOwnCause) {
  auto root = Context::New();
  auto child = root->WithTimeout(20ms, Error("scale process timeout"));
  std::atomic<int> woken = 0;
  child->OnDone([&] { ++woken; });
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Cause()->message(), "scale process timeout");
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(root->Done());
}

// A callback that takes a while to wake its I/O, then says it has.
std::function<void()> SlowWake(std::atomic<bool>* woke) {
  return [woke] {
    std::this_thread::sleep_for(30ms);
    woke->store(true);
  };
}

// Blocking I/O is woken by the callbacks: whoever sees a context ended (a
// waiter, Done, Cause) must find its callbacks already run, or it could
// block on I/O that has not been woken yet.
TEST(Context, EndIsSeenOnlyAfterTheCallbacksRan) {
  struct Case {
    const char* name;
    bool cancel_child;
    bool poll_done;  // watch Done() instead of waiting
  };
  const Case cases[] = {
      {"root cancelled, waited for", false, false},
      {"root cancelled, Done polled", false, true},
      {"child cancelled, waited for", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = Context::New();
    auto child = root->WithCancel();
    std::atomic<bool> root_woke = false;
    std::atomic<bool> child_woke = false;
    root->OnDone(SlowWake(&root_woke));
    child->OnDone(SlowWake(&child_woke));
    Context& target = c.cancel_child ? *child : *root;
    std::thread canceller(
        [&] { target.Cancel(Error("cancelled by user interrupt")); });
    if (c.poll_done) {
      while (!target.Done()) std::this_thread::yield();
    } else {
      target.Wait();
    }
    EXPECT_TRUE((c.cancel_child ? child_woke : root_woke).load());
    ASSERT_TRUE(target.Cause().has_value());
    // The child ends with its parent, its own callback run by then.
    child->Wait();
    EXPECT_TRUE(child_woke.load());
    EXPECT_EQ(child->Cause()->message(), "cancelled by user interrupt");
    EXPECT_EQ(root->Done(), !c.cancel_child);
    canceller.join();
  }
}

TEST(Context, ParentEndsTheChildWithTheParentsCause) {
  auto root = Context::New();
  auto child = root->WithTimeout(1h, Error("scale process timeout"));
  std::thread([root] {
    std::this_thread::sleep_for(10ms);
    root->Cancel(Error("cancelled by user interrupt"));
  }).join();
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Cause()->message(), "cancelled by user interrupt");
  // A callback added after the end runs at once.
  bool ran = false;
  child->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ReleasedChildStopsListeningToTheParent) {
  auto root = Context::New();
  { auto child = root->WithTimeout(1h, Error("scale process timeout")); }
  root->Cancel();  // must not touch the released child
  EXPECT_TRUE(root->Done());
}

}  // namespace
}  // namespace brantel
