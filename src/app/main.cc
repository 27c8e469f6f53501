// The process entry: the log, the command line, the exit code.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/doctor.h"
#include "app/log_setup.h"
#include "app/printer_check.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/log.h"
#include "camera/curl_session.h"
#include "camera/digest.h"
#include "camera/jpeg.h"
#include "cmd/devices.h"
#include "cmd/native_command.h"
#include "host/channel.h"
#include "host/host.h"
#include "host/registration.h"
#include "platform/args.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "printer/print_ipp.h"
#include "printer/print_raw.h"
#include "printer/printer_deps.h"
#include "scale/scale_deps.h"

namespace brantel::app {
namespace {

constexpr char kLogFileName[] = "korvane-scale-log.txt";

// Ends the process at once. Background tasks may still be running, so the
// process never returns into static destructors.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  platform::RestoreStdio();
  std::_Exit(code);
}

// The real devices: every default the handlers and the printer checks
// reach, chosen here and nowhere else.
cmd::Devices SystemDevices() {
  cmd::Devices devices;
  devices.scale = scale::SystemScaleDeps();
  devices.printer.list_spooler = printer::LocalSpoolerPrinters;
  devices.printer.browse_ipp = printer::BrowseIpp;
  devices.printer.new_child = platform::NewChildProcess;
  // The HTTP client is made on first use: most commands never need it.
  devices.printer.spooler_status = printer::LocalSpoolerStatus;
  devices.printer.post_ipp = [](Context& ctx, const printer::IppPost& post) {
    return printer::PostIpp(http::DefaultClient(), ctx, post);
  };
  devices.printer.browse_raw = printer::BrowseRaw;
  devices.printer.dial_raw = printer::DialRawPrinter;
  devices.camera.open = [](const std::string& url, http::Deadline deadline) {
    return camera::OpenHttpSession(http::DefaultClient(), url, deadline);
  };
  devices.camera.reduce = [](std::span<const uint8_t> jpeg, size_t limit,
                             const camera::ReduceLimits& limits) {
    return camera::CompressUnder(jpeg, limit, limits);
  };
  devices.camera.cnonce = camera::NewClientNonce;
  return devices;
}

// The system's registration, with every failure it goes on after also
// printed on standard error as one line.
host::RegistrationDeps RegistrationOnTerminal() {
  host::RegistrationDeps deps = host::SystemRegistration();
  deps.report = [](const Error& error) {
    host::LogFailure(error);
    (void)WriteAll(platform::StderrWriter(), error.message() + "\n");
  };
  return deps;
}

// The real actions: the built-in host, registration, the command exchange
// and the printer checks on standard input and output. `devices` and
// `channel` must outlive the process's work.
RunDeps ProcessDeps(const cmd::Devices& devices, host::Channel& channel) {
  RunDeps deps;
  deps.out = &platform::StdoutWriter();
  deps.err = &platform::StderrWriter();
  deps.init_host = []() -> host::Host& { return *host::AppRef().Init(); };
  // Firefox is registered only when add-ons are named for it, and only
  // once Chrome's registration has succeeded; -u removes both.
  deps.install = [](host::Host& h, bool force_all) {
    host::RegistrationDeps registration = RegistrationOnTerminal();
    Status installed = host::Install(h, force_all, registration);
    if (!installed || h.firefox_exts.empty()) return installed;
    return host::InstallFirefox(h, force_all, registration);
  };
  deps.uninstall = [](host::Host& h, bool force_all) -> Status {
    host::RegistrationDeps registration = RegistrationOnTerminal();
    bool ok = host::Uninstall(h, force_all, registration);
    ok = host::UninstallFirefox(h, force_all, registration) && ok;
    if (!ok) return Fail(HelpRequested());  // every failure is out
    return OkStatus();
  };
  deps.install_profile = [](host::Host& h, std::string_view dir) {
    host::RegistrationDeps registration = RegistrationOnTerminal();
    return host::InstallProfile(h, dir, registration);
  };
  deps.uninstall_profile = [](host::Host& h, std::string_view dir) -> Status {
    host::RegistrationDeps registration = RegistrationOnTerminal();
    if (!host::UninstallProfile(h, dir, registration))
      return Fail(HelpRequested());
    return OkStatus();
  };
  deps.installed_origins = host::InstalledOrigins;
  deps.absolute_path = platform::AbsolutePath;
  deps.doctor = [&devices](host::Host& h, const DoctorArgs& args) {
    // The spooler's list within a few seconds: a scheduler that does not
    // answer must not hold the check up.
    DoctorDeps doctor_deps = SystemDoctor(kLogFileName, [&devices] {
      auto ctx = Context::New()->WithTimeout(
          std::chrono::seconds(3), Error("the spooler did not answer"));
      return devices.printer.list_spooler(*ctx);
    });
    DoctorReport report =
        Examine(h, DoctorExpect{args.origins, args.firefox_ids, args.profile},
                doctor_deps);
    (void)WriteAll(platform::StdoutWriter(),
                   args.json ? DoctorJson(report) : DoctorText(report));
    return report.ok;
  };
  deps.serve_command = [&devices, &channel](host::Host& h) {
    cmd::ServeOneCommand(channel, h, devices);
  };
  CheckDeps check{&platform::StdoutWriter(), &platform::StderrWriter(),
                  &channel, platform::WatchInterrupt, &devices.printer};
  deps.list_printers = [check](std::string_view sub_cmd) {
    return TestListPrinters(sub_cmd, check);
  };
  deps.test_printer = [check](std::span<const std::string> rest,
                              std::string_view sub_cmd) {
    return TestPrinter(rest, sub_cmd, check);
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

  const cmd::Devices devices = app::SystemDevices();
  host::FrameChannel channel(platform::StdinReader(), platform::StdoutWriter());
  int code = app::ExitCode(app::Run(args, app::ProcessDeps(devices, channel)),
                           platform::StderrWriter());
  if (code != 0) Exit(code);  // the system closes the log file

  log::Init(nullptr, nullptr);
  if (log_file) (void)log_file->Close();
  Exit(0);
}
