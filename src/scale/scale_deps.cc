/*
 * Supplies the real clock and device functions behind ScaleDeps. Both accessors build their object
 * on first use and return the same one from then on; the dependencies hold a pointer to the shared
 * clock.
 */
#include "scale/scale_deps.h"

#include <utility>

namespace brantel::scale {
namespace {

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override { return Context::Clock::now(); }
  std::shared_ptr<Context> WithTimeout(Context& parent,
                                       std::chrono::milliseconds timeout,
                                       Error cause) override {
    return parent.WithTimeout(timeout, std::move(cause));
  }
  void WaitUntil(Context& ctx, TimePoint when) override { ctx.WaitUntil(when); }
};

}  // namespace

Clock& SystemClock() {
  // The object is never deleted, so references to it stay valid even while other statics are
  // destroyed at exit.
  static SystemClockImpl* clock = new SystemClockImpl();
  return *clock;
}

const ScaleDeps& SystemScaleDeps() {
  static const ScaleDeps* deps =
      new ScaleDeps{platform::OpenSerialPort, platform::ListSerialPorts,
                    platform::DialTcp, &SystemClock()};
  return *deps;
}

}  // namespace brantel::scale
