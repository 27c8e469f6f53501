// Runs a function when the scope ends, on every way out.
#ifndef BRANTEL_BASE_SCOPE_EXIT_H_
#define BRANTEL_BASE_SCOPE_EXIT_H_

#include <utility>

namespace brantel {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace brantel

#endif  // BRANTEL_BASE_SCOPE_EXIT_H_
