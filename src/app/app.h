// The command line: the option words, the help text and the version line.
//
// The first argument picks the action, compared exactly and
// case-sensitively:
//
//   -h, help          the help text; help sentinel (exit 1)
//   -v, version       "<host name> version <version>"; help sentinel
//   -i, install       register with Chrome ("all" second: machine-wide)
//   -u, uninstall     unregister (likewise); always success
//   -lp, listprinters list the printers of a connection type
//   -tp, testprint    print the test document on one printer
//   anything else     one command exchange over standard input and output
//
// When Chrome starts the program, the first argument is the caller's
// origin, which lands in the last row.
#ifndef BRANTEL_APP_APP_H_
#define BRANTEL_APP_APP_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "host/host.h"

namespace brantel::app {

// The actions Run chooses between, replaceable so tests can watch them.
struct RunDeps {
  ByteWriter* out = nullptr;  // standard output
  // Fills in the built-in host description and returns it.
  std::function<host::Host&()> init_host;
  std::function<Status(host::Host&, bool force_all)> install;
  std::function<void(host::Host&, bool force_all)> uninstall;
  std::function<void(host::Host&)> serve_command;
  std::function<Status(std::string_view sub_cmd)> list_printers;
  std::function<Status(std::span<const std::string> rest,
                       std::string_view sub_cmd)>
      test_printer;
};

// Runs the option that `args` (the arguments after the program's name)
// select. Returns success, the help sentinel (an option printed its output
// or a hint; exit 1 without a record), or a registration failure.
Status Run(std::span<const std::string> args, const RunDeps& deps);

// Writes the help text followed by one more line feed.
void Usage(ByteWriter& out);

// Turns Run's result into the exit code: 0 for success, 1 for the help
// sentinel and for a failure, which is first logged at ERROR with its text
// as the message.
int ExitCode(const Status& result);

}  // namespace brantel::app

#endif  // BRANTEL_APP_APP_H_
