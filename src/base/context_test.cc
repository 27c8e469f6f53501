#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  {
    auto child = root->WithTimeout(1h, Error("scale process timeout"));
  }
  root->Cancel();  // must not touch the released child
  EXPECT_TRUE(root->Done());
}

}  // namespace
}  // namespace brantel
