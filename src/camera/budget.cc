#include "camera/budget.h"

#include <chrono>
#include <string>

#include "platform/allocator.h"

namespace brantel::camera {
namespace {

// The least amount given back that is worth a walk over the free blocks.
constexpr size_t kReturnToSystemAt = size_t{1} << 20;

}  // namespace

size_t MemoryBudget::used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

Error MemoryBudget::Refusal(size_t more) const {
  return Error("the cameras' memory budget of " + std::to_string(total_) +
               " bytes cannot take " + std::to_string(more) + " more bytes");
}

bool Reservation::TryGrow(size_t n) {
  if (budget_ == nullptr) {
    held_ += n;
    return true;
  }
  std::lock_guard<std::mutex> lock(budget_->mu_);
  if (n > budget_->total_ - budget_->used_) return false;
  budget_->used_ += n;
  held_ += n;
  return true;
}

Status Reservation::Grow(size_t n, const std::function<Status()>& stop) {
  if (budget_ == nullptr) {
    held_ += n;
    return OkStatus();
  }
  MemoryBudget& b = *budget_;
  std::unique_lock<std::mutex> lock(b.mu_);
  if (n <= b.total_ - b.used_) {
    b.used_ += n;
    held_ += n;
    return OkStatus();
  }
  // Waiting: what this reservation holds is now held by a waiter, which
  // other waiters cannot count on.
  b.held_by_waiters_ += held_;
  b.freed_.notify_all();
  Status result = OkStatus();
  while (true) {
    if (n <= b.total_ - b.used_) {
      b.used_ += n;
      held_ += n;
      break;
    }
    if (n > b.total_ - b.held_by_waiters_) {
      result = Fail(b.Refusal(n));
      break;
    }
    if (stop) {
      lock.unlock();
      Status s = stop();
      lock.lock();
      if (!s) {
        result = std::move(s);
        break;
      }
    }
    b.freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  b.held_by_waiters_ -= held_ - (result ? n : 0);
  return result;
}

void Reservation::Shrink(size_t n) {
  if (n > held_) n = held_;
  if (n == 0) return;
  held_ -= n;
  if (budget_ == nullptr) return;
  // The allocator may keep freed blocks for later: what is given back to
  // the budget must be given back to the system first, or the process
  // would grow past the budget with memory that no capture holds.
  if (n >= kReturnToSystemAt) platform::ReturnFreedMemory();
  std::lock_guard<std::mutex> lock(budget_->mu_);
  budget_->used_ -= n;
  budget_->freed_.notify_all();
}

}  // namespace brantel::camera
