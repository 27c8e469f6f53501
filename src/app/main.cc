// The process entry: the log, the command line, the exit code.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log_setup.h"
#include "app/printer_check.h"
#include "base/log.h"
#include "cmd/native_command.h"
#include "host/host.h"
#include "platform/args.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/stdio.h"

namespace brantel::app {
namespace {

constexpr char kLogFileName[] = "korvane-scale-log.txt";

// Ends the process at once. Background tasks may still be running, so the
// process never returns into static destructors.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The real actions: the built-in host, registration, the command exchange
// and the printer checks on standard input and output.
RunDeps ProcessDeps() {
  RunDeps deps;
  deps.out = &platform::StdoutWriter();
  deps.init_host = []() -> host::Host& { return *host::AppRef().Init(); };
  deps.install = [](host::Host& h, bool force_all) {
    return h.Install(force_all);
  };
  deps.uninstall = [](host::Host& h, bool force_all) {
    h.Uninstall(force_all);
  };
  deps.wait_for_command = [](host::Host& h) { cmd::WaitForCommand(h); };
  deps.list_printers = [](std::string_view sub_cmd, host::Host& h) {
    return TestListPrinters(sub_cmd, h, ProcessCheckIo());
  };
  deps.test_printer = [](std::span<const std::string> rest,
                         std::string_view sub_cmd) {
    return TestPrinter(rest, sub_cmd, ProcessCheckIo());
  };
  return deps;
}

}  // namespace
}  // namespace brantel::app

int main(int argc, char** argv) {
  using namespace brantel;
  using app::Exit;
  using app::kLogFileName;
  // Before anything is opened: a file must never take the place of a
  // standard stream the process was started without.
  platform::FillClosedStdio();
  std::vector<std::string> args = platform::Arguments(argc, argv);

  std::unique_ptr<platform::AppendFile> log_file =
      app::StartLog(kLogFileName, app::ProcessLogPlaces());
  platform::SetBinaryStdio();

  int code = app::ExitCode(app::Run(args, app::ProcessDeps()));
  if (code != 0) Exit(code);  // the system closes the log file

  log::Init(nullptr, nullptr);
  if (log_file) (void)log_file->Close();
  Exit(0);
}
