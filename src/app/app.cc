#include "app/app.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"

namespace brantel::app {
namespace {

constexpr std::string_view kHelpText =
    "Command line utility for Korvane Brantel. Allows connection a browser "
    "with the Korvane Brantel extension to interact with locally connected "
    "hardware & printers.\n"
    "\n"
    "Usage:\n"
    "\n"
    "\tbrantel <command> [arguments]\n"
    "\n"
    "The commands are:\n"
    "\n"
    "\t-v        \t\t\t\tDisplay the current brantel application version\n"
    "\t-i        \t\t\t\tRegister this program with Chrome Extensions\n"
    "\t-u      \t\t\t\tUnregister this program with Chrome Extensions\n"
    "\t-lp [type]  \t\t\tManually list all printers, specify the connection "
    "type (i.e. IPP, WINDOWS) \n"
    "\t-tp [type] [addr/name]  Manually send test PDF to specified printer, "
    "specify the connection type and printer name or address\n"
    "\t-h        \t\t\t\tDisplay this help message\n";

// The origins named by "--allow ORIGIN" among `args`, in order, or nothing
// when there is none; other arguments are ignored.
Result<std::optional<std::vector<std::string>>> AllowedOrigins(
    std::span<const std::string> args) {
  std::optional<std::vector<std::string>> origins;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--allow") continue;
    if (i + 1 == args.size())
      return Fail("--allow: an extension origin is missing");
    const std::string& origin = args[++i];
    if (!host::IsExtensionOrigin(origin)) {
      return Fail(
          "--allow: not an extension origin (chrome-extension://<32 "
          "letters a-p>/): \"" +
          origin + "\"");
    }
    if (!origins) origins.emplace();
    origins->push_back(origin);
  }
  return origins;
}

// The folder named by "--profile DIR" among `args`, or nothing.
Result<std::optional<std::string>> ProfileDir(
    std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--profile") continue;
    if (i + 1 == args.size() || args[i + 1].empty()) {
      return Fail("--profile: a folder is missing");
    }
    return args[i + 1];
  }
  return std::nullopt;
}

Result<DoctorArgs> ParseDoctorArgs(std::span<const std::string> args) {
  DoctorArgs parsed;
  auto origins = AllowedOrigins(args);
  if (!origins) return Fail(origins.error());
  if (*origins) parsed.origins = std::move(**origins);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      parsed.json = true;
    } else if (args[i] == "--allow") {
      ++i;
    } else if (args[i] == "--allow-firefox") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        return Fail("--allow-firefox: an add-on ID is missing");
      }
      parsed.firefox_ids.push_back(args[++i]);
    } else {
      return Fail("-d: unknown argument \"" + args[i] + "\"");
    }
  }
  return parsed;
}

}  // namespace

void Usage(ByteWriter& out) {
  std::string text(kHelpText);
  text += '\n';
  (void)WriteAll(out, text);
}

Status Run(std::span<const std::string> args, const RunDeps& deps) {
  std::string_view cmd_str = args.size() > 0 ? args[0] : std::string_view();
  std::string_view sub_cmd = args.size() > 1 ? args[1] : std::string_view();
  std::span<const std::string> rest =
      args.size() > 2 ? args.subspan(2) : std::span<const std::string>();
  bool force_all = sub_cmd == "all";

  host::Host& messaging = deps.init_host();

  if (cmd_str == "-h" || cmd_str == "help") {
    Usage(*deps.out);
    return Fail(HelpRequested());
  }
  if (cmd_str == "-v" || cmd_str == "version") {
    (void)WriteAll(
        *deps.out, messaging.app_name + " version " + messaging.version + "\n");
    return Fail(HelpRequested());
  }
  if (cmd_str == "-i" || cmd_str == "install") {
    Result<std::optional<std::vector<std::string>>> allowed =
        AllowedOrigins(args.subspan(1));
    if (!allowed) return Fail(allowed.error());
    if (*allowed) messaging.allowed_exts = std::move(**allowed);
    auto profile = ProfileDir(args.subspan(1));
    if (!profile) return Fail(profile.error());
    if (*profile) return deps.install_profile(messaging, **profile);
    return deps.install(messaging, force_all);
  }
  if (cmd_str == "-u" || cmd_str == "uninstall") {
    auto profile = ProfileDir(args.subspan(1));
    if (!profile) return Fail(profile.error());
    if (*profile) {
      deps.uninstall_profile(messaging, **profile);
      return OkStatus();
    }
    deps.uninstall(messaging, force_all);
    return OkStatus();
  }
  if (cmd_str == "-d" || cmd_str == "doctor") {
    auto doctor_args = ParseDoctorArgs(args.subspan(1));
    if (!doctor_args) return Fail(doctor_args.error());
    if (doctor_args->origins.empty() && messaging.allowed_exts) {
      doctor_args->origins = *messaging.allowed_exts;
    }
    if (deps.doctor(messaging, *doctor_args)) return OkStatus();
    return Fail(HelpRequested());
  }
  if (cmd_str == "-lp" || cmd_str == "listprinters") {
    return deps.list_printers(sub_cmd);
  }
  if (cmd_str == "-tp" || cmd_str == "testprint") {
    return deps.test_printer(rest, sub_cmd);
  }
  deps.serve_command(messaging);
  return OkStatus();
}

int ExitCode(const Status& result) {
  if (result) return 0;
  if (result.error().Is(Error::Kind::kHelpRequested)) return 1;
  log::Error(result.error().message());
  return 1;
}

}  // namespace brantel::app
