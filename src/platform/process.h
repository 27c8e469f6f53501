// Child processes: a program started with an argument list (never through
// a shell, the search path never searched), its standard input fed from a
// pipe, its standard error collected whole while it runs, its standard
// output sent to the null device, terminated when a context ends.
//
// The steps are separate calls so that a caller can tell which one failed:
// OpenInput, Start, Write (any number), CloseInput, Wait.
#ifndef BRANTEL_PLATFORM_PROCESS_H_
#define BRANTEL_PLATFORM_PROCESS_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brantel::platform {

class ChildProcess {
 public:
  // Terminates a child that was started and not waited for, and waits for
  // it.
  virtual ~ChildProcess() = default;

  // Creates the pipes to the child's standard input and from its standard
  // error. On failure returns the system's failure ("pipe: ...").
  virtual Status OpenInput() = 0;

  // Starts the child in this process's working directory and environment.
  // Fails at once with the context's cause when `ctx` has ended; otherwise
  // the child is terminated when `ctx` ends before it exits. An argument
  // holding a NUL byte is refused. On failure returns "start <program>:
  // <system text>"; nothing is left running.
  virtual Status Start(Context& ctx) = 0;

  // Writes all of `data` to the child's standard input; returns once the
  // pipe has taken the last byte. Fails with the system's failure (such as
  // a broken pipe when the child has exited without reading).
  virtual Status Write(std::span<const char> data) = 0;

  // Closes the child's standard input: it sees the end of its input.
  virtual Status CloseInput() = 0;

  // Waits for the child to exit and for its standard error to be
  // collected. Fails with "exit status N" for a non-zero status, and on
  // POSIX with "signal: <name>" ("signal: killed") when a signal ended it.
  virtual Status Wait() = 0;

  // Everything the child wrote to its standard error; complete after Wait.
  virtual const std::string& ErrorOutput() const = 0;
};

// A child that will run `program` (a path, taken as written: a relative
// one is relative to the working directory) with `args` after the program
// name.
std::unique_ptr<ChildProcess> NewChildProcess(std::string program,
                                              std::vector<std::string> args);

// The ending of an executable's file name: ".exe" on Windows, "" on the
// other systems.
std::string_view ExecutableSuffix();

// The Windows command line of `program` and `args`, by the rules that
// CommandLineToArgvW and the C runtime undo: an argument holding a blank or
// a tab is enclosed in double quotes; a double quote is written as a
// backslash and the quote; backslashes directly before a double quote, or
// before the closing quote, are doubled; an empty argument is written as
// "". Arguments are separated by one blank. Each argument thus reaches the
// child unchanged.
std::string WindowsCommandLine(std::string_view program,
                               std::span<const std::string> args);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_PROCESS_H_
