// The process's standard streams as byte streams.
//
// The streams are unbuffered: every Write is one system write (repeated
// when a signal interrupts it), so a frame or a log record written with one
// Write reaches the other side as written. On Windows SetBinaryStdio turns
// off the C runtime's line-ending translation on standard input and output.
#ifndef BRANTEL_PLATFORM_STDIO_H_
#define BRANTEL_PLATFORM_STDIO_H_

#include <functional>
#include <memory>

#include "base/io.h"

namespace brantel::platform {

// Gives each standard stream that the process was started without (a
// closed descriptor 0, 1 or 2; on Windows a missing standard handle) the
// null device: input then ends at once, and output goes nowhere. Call it
// first thing, before anything opens a file, so that no file takes a
// standard stream's place and receives what is meant for it.
void FillClosedStdio();

// Prepares standard input and output for frames: binary mode on Windows;
// on POSIX a closed reader makes writes fail with EPIPE instead of ending
// the process with SIGPIPE, so the failure can be logged.
void SetBinaryStdio();

// Standard input. Read returns 0 at the end of the input (on Windows also
// when the writing end of a pipe has been closed). On failure returns
// "read /dev/stdin: <system text>".
ByteReader& StdinReader();

// Standard output and standard error. On failure Write returns
// "write /dev/stdout: <system text>" (or /dev/stderr).
ByteWriter& StdoutWriter();
ByteWriter& StderrWriter();

// A watch on standard input for the writer's hang-up; see
// WatchStdinHangup. Destroying it stops the watch: it returns once the
// watching thread has ended, after a running callback has returned.
class HangupWatch {
 public:
  virtual ~HangupWatch() = default;
};

// Watches standard input, on a thread of its own, for the other side
// closing it, and then calls `on_hangup` once on that thread. Nothing is
// ever read from standard input: bytes waiting there stay unread.
//
// On POSIX a hang-up is poll's POLLHUP or POLLRDHUP: a pipe whose writer
// has closed (also with bytes still unread in it), a socket whose peer has
// closed it or shut down its writing. On Windows it is a pipe whose
// writing end has been closed (PeekNamedPipe fails with
// ERROR_BROKEN_PIPE), checked every 50 ms; bytes left unread in such a
// pipe hide its end there. Standard input that is a file, the null device
// or a console never reports a hang-up. Returns null when no thread could
// be started; there is then no watch.
std::unique_ptr<HangupWatch> WatchStdinHangup(std::function<void()> on_hangup);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_STDIO_H_
