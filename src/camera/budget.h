// Memory shared by the captures of one camera command.
//
// A capture reserves what it is about to use (a response body as it grows,
// a decoded image and the encoder's buffers before they are made) from one
// MemoryBudget, and gives it back when it is done, so that however many
// cameras answer, and whatever they send, the command as a whole stays
// within the budget. What would pass the budget is refused, with a text
// that names the budget, and nothing of it is allocated.
//
// A capture holds its bytes in a Reservation, which returns them when it
// goes away. A reservation can take bytes only if they are free now
// (TryGrow, for data arriving from a peer), or wait for holders that are
// still working to give bytes back (Grow, for the image reduction). Grow
// fails at once when the bytes could not become free even after every
// holder that is not itself waiting had finished: waiters never wait on
// each other.
//
// Thread-safe: a budget and its reservations may be used from any thread;
// one reservation belongs to one capture at a time.
#ifndef BRANTEL_CAMERA_BUDGET_H_
#define BRANTEL_CAMERA_BUDGET_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace brantel::camera {

// The memory that one "CaptureImage" or "CaptureImages" command may use
// for response bodies and image reduction together: 256 MiB.
inline constexpr size_t kCaptureMemoryBudget = size_t{256} << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t bytes) : total_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t total() const { return total_; }
  // The bytes reserved now.
  size_t used() const;

  // The refusal of `more` bytes: "the cameras' memory budget of <total>
  // bytes cannot take <more> more bytes".
  Error Refusal(size_t more) const;

 private:
  friend class Reservation;

  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
  size_t held_by_waiters_ = 0;
};

class Reservation {
 public:
  // Reserves from `budget`; with no budget (nullptr) every request is
  // granted and nothing is counted.
  explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
  ~Reservation() { Clear(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Takes `n` more bytes if the budget has them free now. Returns false,
  // taking nothing, otherwise.
  bool TryGrow(size_t n);

  // Takes `n` more bytes, waiting while holders that are not waiting
  // themselves use them. `stop` is asked about every 50 ms while waiting;
  // its failure ends the wait with that failure. Fails with the budget's
  // Refusal(n) at once when the bytes cannot become free. Nothing is
  // taken on failure.
  Status Grow(size_t n, const std::function<Status()>& stop);

  // Gives `n` of the held bytes back (all of them when fewer are held),
  // returning freed memory to the system first when `n` is large: the
  // caller has freed what the bytes stood for.
  void Shrink(size_t n);
  void Clear() { Shrink(held_); }

  size_t held() const { return held_; }
  MemoryBudget* budget() const { return budget_; }

 private:
  MemoryBudget* budget_;
  size_t held_ = 0;
};

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_BUDGET_H_
