// Devices: everything the command handlers reach outside the process, one
// member per device subsystem, each that subsystem's own small interface.
//
// The program builds the real one once, in app/main.cc; tests build theirs
// from fakes (scale/scale_fakes.h, scripted camera sessions, a fake
// spooler, browse, child process and IPP poster).
#ifndef BRANTEL_CMD_DEVICES_H_
#define BRANTEL_CMD_DEVICES_H_

#include "camera/capture.h"
#include "printer/printer_deps.h"
#include "scale/scale_deps.h"

namespace brantel::cmd {

struct Devices {
  scale::ScaleDeps scale;        // serial ports, TCP, the clock
  printer::PrinterDeps printer;  // spooler, browse, child, IPP poster
  camera::CaptureDeps camera;    // HTTP session, reduction, nonce
};

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_DEVICES_H_
