// How the scale operations reach their devices and their clock.
//
// Every operation takes ScaleDeps, so tests hand it scripted ports, connections
// and a fake clock; SystemScaleDeps() gives the platform's own.
#ifndef BRANTEL_SCALE_SCALE_DEPS_H_
#define BRANTEL_SCALE_SCALE_DEPS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/tcp.h"

namespace brantel::scale {

// Time as the scale operations see it.
using Clock = platform::Clock;

// The steady clock, with Context's own timers.
Clock& SystemClock();

using SerialOpener =
    std::function<Result<std::unique_ptr<platform::SerialPort>>(
        std::string_view name, const platform::LineSettings& settings)>;
using SerialLister = std::function<Result<std::vector<std::string>>()>;
using TcpDialer =
    std::function<Result<std::unique_ptr<platform::TcpConnection>>(
        std::string_view host, uint16_t port, Context& ctx)>;

// How the operations reach ports, connections and time.
struct ScaleDeps {
  SerialOpener open_serial;
  SerialLister list_serial;
  TcpDialer dial_tcp;
  Clock* clock = nullptr;
};

// The platform's serial ports and TCP connections and the system clock.
const ScaleDeps& SystemScaleDeps();

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_DEPS_H_
