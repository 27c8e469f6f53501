// A single-use barrier for tests, as std::latch, built on a mutex and a
// condition variable. libstdc++ 12 builds std::latch on its atomic wait,
// which on MinGW (no futex) can miss a wake-up and hang a test for good.
#ifndef BRANTEL_TESTING_LATCH_H_
#define BRANTEL_TESTING_LATCH_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brantel::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_LATCH_H_
