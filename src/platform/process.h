// Child processes: a program started with an argument list (never through
// a shell, the search path never searched), its standard input fed from a
// pipe, its standard error collected while it runs (its first and last
// kErrorOutputKeep bytes), its standard output sent to the null device,
// terminated when a context ends.
//
// A child never outlives this process, nor do the processes it starts.
// On POSIX a small guardian process starts the child and stays its parent;
// the guardian is a subreaper, so that what the child starts is handed to
// it, not to init, when its parent exits, also after leaving the child's
// process group (setsid, setpgid). Ending the child (on the context's end,
// or when the ChildProcess is destroyed) has the guardian kill the child's
// group and every process it has adopted, and so does this process's end
// in any way, SIGKILL included. On Windows the child and whatever it
// starts belong to a job object, in which the child is created, that ends
// them all when its handle closes: when the ChildProcess is destroyed, or
// when this process ends, at any moment.
//
// The steps are separate calls so that a caller can tell which one failed:
// OpenInput, Start, Write (any number), CloseInput, Wait.
#ifndef BRANTEL_PLATFORM_PROCESS_H_
#define BRANTEL_PLATFORM_PROCESS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
  // collected: its end, or at most kErrorOutputGrace after the child's
  // exit (a process the child left behind may hold its standard error
  // open). Fails with "exit status N" for a non-zero status, and on POSIX
  // with "signal: <name>" ("signal: killed") when a signal ended it.
  virtual Status Wait() = 0;

  // What the child wrote to its standard error, as CollectedText gives it;
  // complete after Wait.
  virtual const std::string& ErrorOutput() const = 0;
};

// How much of the start and of the end of a child's standard error is kept.
inline constexpr size_t kErrorOutputKeep = 64 * 1024;

// How long Wait waits for the end of the standard error of a child that
// has exited.
inline constexpr std::chrono::milliseconds kErrorOutputGrace{1000};

// A stream's bytes kept in bounded memory: the first and the last `keep`
// bytes of it. Thread-compatible.
class HeadTail {
 public:
  explicit HeadTail(size_t keep) : keep_(keep) {}

  void Append(std::string_view data);

  // The whole text when no more than 2 * keep bytes came. Otherwise the
  // first `keep` bytes (ending before a cut UTF-8 character), the marker
  // "... [cut: N bytes] ..." with N the number of bytes that came, and the
  // last `keep` bytes (starting after a cut UTF-8 character).
  std::string Text() const;

 private:
  size_t keep_;
  size_t total_ = 0;
  std::string head_;  // the first keep_ bytes
  std::string rest_;  // the bytes after head_, the last ones at least
};

// What a collector thread shares with the child that waits for it: the
// text so far and whether the stream has ended. Thread-safe.
class CollectedOutput {
 public:
  void Append(std::string_view data);
  void End();

  // Waits up to `grace` for the end. Returns the text so far, and sets
  // `*ended` to whether the stream has ended.
  std::string WaitText(std::chrono::milliseconds grace, bool* ended);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  HeadTail text_{kErrorOutputKeep};
  bool ended_ = false;
};

// A child's standard error, read to its end on a thread of its own.
class ErrorOutputCollector {
 public:
  ErrorOutputCollector() = default;
  ErrorOutputCollector(const ErrorOutputCollector&) = delete;
  ErrorOutputCollector& operator=(const ErrorOutputCollector&) = delete;
  ~ErrorOutputCollector() { (void)Finish(); }

  // Starts the thread: `read` appends what it reads to its argument and
  // returns at the stream's end (it closes the stream).
  void Start(std::function<void(CollectedOutput&)> read);

  // Takes what was collected, waiting up to kErrorOutputGrace for the
  // stream's end. A reader whose stream is still held open by something the
  // child left behind is left to end with that stream. Returns "" when
  // nothing was started or it was taken already.
  std::string Finish();

 private:
  std::thread thread_;
  std::shared_ptr<CollectedOutput> out_;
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
