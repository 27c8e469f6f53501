#include "camera/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brantel::camera {
namespace {

std::string ErrorOf(const Status& s) { return s ? "" : s.error().message(); }

TEST(Reservation, TakesOnlyWhatIsFreeAndGivesItBack) {
  MemoryBudget budget(100);
  Reservation a(&budget);
  Reservation b(&budget);
  struct Step {
    Reservation* who;
    char op;  // 't': TryGrow, 's': Shrink
    size_t n;
    bool ok;
    size_t used_after;
  };
  const Step steps[] = {
      {&a, 't', 60, true, 60},  {&b, 't', 41, false, 60},
      {&b, 't', 40, true, 100}, {&a, 't', 1, false, 100},
      {&a, 's', 10, true, 90},  {&b, 't', 10, true, 100},
      {&b, 's', 500, true, 50},  // more than held: gives back all of b
      {&a, 't', 0, true, 50},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.op == 't') {
      EXPECT_EQ(s.who->TryGrow(s.n), s.ok);
    } else {
      s.who->Shrink(s.n);
    }
    EXPECT_EQ(budget.used(), s.used_after);
    EXPECT_EQ(a.held() + b.held(), s.used_after);
  }
  {
    Reservation c(&budget);
    EXPECT_TRUE(c.TryGrow(50));
    EXPECT_EQ(budget.used(), 100u);
  }
  EXPECT_EQ(budget.used(), 50u);  // c gave its bytes back as it went
  a.Clear();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(Reservation, WithoutABudgetEverythingIsGranted) {
  Reservation r(nullptr);
  EXPECT_TRUE(r.TryGrow(size_t{1} << 62));
  EXPECT_TRUE(r.Grow(size_t{1} << 62, {}));
  EXPECT_EQ(r.held(), size_t{1} << 63);
  r.Clear();
  EXPECT_EQ(r.held(), 0u);
}

TEST(Reservation, GrowRefusesAtOnceWhatCanNeverBeFree) {
  MemoryBudget budget(1000);
  Reservation r(&budget);
  ASSERT_TRUE(r.TryGrow(300));
  // Only what r holds itself stands in the way: 300 + 701 > 1000.
  EXPECT_EQ(ErrorOf(r.Grow(701, {})),
            "the cameras' memory budget of 1000 bytes cannot take 701 more "
            "bytes");
  EXPECT_EQ(r.held(), 300u);
  EXPECT_EQ(budget.used(), 300u);
  EXPECT_TRUE(r.Grow(700, {}));
  EXPECT_EQ(budget.used(), 1000u);
}

TEST(Reservation, GrowWaitsForAHolderThatIsWorking) {
  MemoryBudget budget(100);
  Reservation worker(&budget);
  ASSERT_TRUE(worker.TryGrow(80));
  Reservation waiter(&budget);
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  auto stop = [&]() -> Status {
    if (!told.exchange(true)) waiting.set_value();
    return OkStatus();
  };
  auto grown =
      std::async(std::launch::async, [&] { return waiter.Grow(50, stop); });
  waiting.get_future().wait();
  EXPECT_EQ(grown.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  worker.Shrink(30);  // 50 free now
  EXPECT_EQ(ErrorOf(grown.get()), "");
  EXPECT_EQ(waiter.held(), 50u);
  EXPECT_EQ(budget.used(), 100u);
}

TEST(Reservation, StopEndsTheWait) {
  MemoryBudget budget(100);
  Reservation worker(&budget);
  ASSERT_TRUE(worker.TryGrow(100));
  Reservation waiter(&budget);
  int asked = 0;
  auto stop = [&]() -> Status {
    if (++asked == 3) return Fail("Operation timed out after 150 milliseconds");
    return OkStatus();
  };
  EXPECT_EQ(ErrorOf(waiter.Grow(10, stop)),
            "Operation timed out after 150 milliseconds");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(waiter.held(), 0u);
  EXPECT_EQ(budget.used(), 100u);
}

// Two captures that each wait for what the other holds would wait for
// ever: the second to wait is refused, and the first then gets its bytes
// once the second has given up.
TEST(Reservation, WaitersNeverWaitForEachOther) {
  MemoryBudget budget(100);
  Reservation a(&budget);
  Reservation b(&budget);
  ASSERT_TRUE(a.TryGrow(50));
  ASSERT_TRUE(b.TryGrow(30));
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  auto stop = [&]() -> Status {
    if (!told.exchange(true)) waiting.set_value();
    return OkStatus();
  };
  // a needs 40 of the 20 free: it waits for b, which is working.
  auto a_grown =
      std::async(std::launch::async, [&] { return a.Grow(40, stop); });
  waiting.get_future().wait();
  // b needs 30 more; only a's waiting 50 is out of reach, yet 30 + 30 + 50
  // > 100: refused at once.
  EXPECT_EQ(ErrorOf(b.Grow(30, {})),
            "the cameras' memory budget of 100 bytes cannot take 30 more "
            "bytes");
  EXPECT_EQ(a_grown.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  b.Clear();
  EXPECT_EQ(ErrorOf(a_grown.get()), "");
  EXPECT_EQ(a.held(), 90u);
}

TEST(Reservation, ManyThreadsNeverPassTheBudget) {
  constexpr size_t kTotal = 1000;
  MemoryBudget budget(kTotal);
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      Reservation r(&budget);
      for (int i = 0; i < 20000; ++i) {
        const size_t n = rng() % 200;
        if (rng() % 2) {
          r.TryGrow(n);
        } else {
          r.Shrink(n);
        }
        if (budget.used() > kTotal) passed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace brantel::camera
