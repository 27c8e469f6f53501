// The command line: the option words, the help text and the version line.
//
// The first argument picks the action, compared exactly and
// case-sensitively:
//
//   -h, help          the help text; help sentinel (exit 1)
//   -v, version       "<host name> version <version>"; help sentinel
//   -i, install       register with Chrome ("all" second: machine-wide;
//                     "--profile DIR": only the manifest a browser run
//                     with --user-data-dir=DIR reads; "--allow ORIGIN",
//                     "--allow-firefox ID": whom to let in; "--reset":
//                     the built-in origins again)
//   -u, uninstall     unregister ("all" or "--profile DIR" likewise)
//   -d, doctor        the self-check (app/doctor.h), "--json" for one JSON
//                     document, "--allow ORIGIN" and "--allow-firefox ID"
//                     for the origins to expect, "--profile DIR" for a
//                     browser run with --user-data-dir=DIR; exit 0 when
//                     every installed browser finds the host, else 1
//   -lp, listprinters list the printers of a connection type
//   -tp, testprint    print the test document on one printer
//   anything else     one command exchange over standard input and output
//
// The words after -i, -u and -d are checked before anything is done: a
// word that is unknown or out of place ends the run with a usage failure
// (exit 2). When Chrome starts the program, the first argument is the
// caller's origin, which lands in the last row.
#ifndef BRANTEL_APP_APP_H_
#define BRANTEL_APP_APP_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "host/host.h"

namespace brantel::app {

// The self-check's options.
struct DoctorArgs {
  bool json = false;
  // Empty: those the manifests beside the program allow (app/doctor.h).
  std::vector<std::string> origins;
  std::vector<std::string> firefox_ids;
  std::string profile;  // "--profile DIR": a --user-data-dir folder
};

// The actions Run chooses between, replaceable so tests can watch them.
struct RunDeps {
  ByteWriter* out = nullptr;  // standard output
  ByteWriter* err = nullptr;  // standard error: usage failures
  // Fills in the built-in host description and returns it.
  std::function<host::Host&()> init_host;
  // Registration. Each returns its last failure; one that has printed and
  // logged its failures already returns the help sentinel.
  std::function<Status(host::Host&, bool force_all)> install;
  std::function<Status(host::Host&, bool force_all)> uninstall;
  std::function<Status(host::Host&, std::string_view profile_dir)>
      install_profile;
  std::function<Status(host::Host&, std::string_view profile_dir)>
      uninstall_profile;
  // The allowed origins of the manifest at `path` when it is this host's
  // (host::InstalledOrigins), else nothing: what -i keeps.
  std::function<std::optional<std::vector<std::string>>(const host::Host&,
                                                        std::string_view path)>
      installed_origins;
  // `path` made absolute against the working folder
  // (platform::AbsolutePath).
  std::function<Result<std::string>(std::string_view path)> absolute_path;
  // The self-check: prints its report and returns whether every installed
  // browser finds the host.
  std::function<bool(host::Host&, const DoctorArgs&)> doctor;
  std::function<void(host::Host&)> serve_command;
  std::function<Status(std::string_view sub_cmd)> list_printers;
  std::function<Status(std::span<const std::string> rest,
                       std::string_view sub_cmd)>
      test_printer;
};

// Runs the option that `args` (the arguments after the program's name)
// select. Returns success, the help sentinel (an option printed its output,
// a hint or its failures; exit 1 without a record), a usage failure (kind
// kUsage: the reason and the option's usage line are on standard error
// already), or the failure of the option.
Status Run(std::span<const std::string> args, const RunDeps& deps);

// Writes the help text followed by one more line feed.
void Usage(ByteWriter& out);

// Turns Run's result into the exit code: 0 for success, 1 for the help
// sentinel, 2 for a usage failure (logged at ERROR with its text as the
// message), 1 for any other failure, which is logged the same way and
// printed on `err` as one line.
int ExitCode(const Status& result, ByteWriter& err);

}  // namespace brantel::app

#endif  // BRANTEL_APP_APP_H_
