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
// the process with SIGPIPE, so the failure can be logged. On Windows a
// console on standard output or error is also set to show UTF-8, as this
// program writes it (its output code page becomes CP_UTF8), until
// RestoreStdio.
void SetBinaryStdio();

// Gives the console back the output code page it had before
// SetBinaryStdio; nothing on POSIX. Called on the way out.
void RestoreStdio();

// Standard input. Read returns 0 at the end of the input (on Windows also
// when the writing end of a pipe has been closed). On failure returns
// "read /dev/stdin: <system text>" ("read standard input: ..." on Windows).
ByteReader& StdinReader();

// Standard output and standard error. On failure Write returns
// "write /dev/stdout: <system text>" (or /dev/stderr; on Windows "write
// standard output: ..." or "write standard error: ...").
ByteWriter& StdoutWriter();
ByteWriter& StderrWriter();

// A watch on standard input for the writer's hang-up; see
// WatchStdinHangup. Destroying it stops the watch: once it returns no
// callback runs any more, and a running one has returned.
class HangupWatch {
 public:
  virtual ~HangupWatch() = default;
};

// Watches standard input, on a thread of its own, for the other side
// closing it, and then calls `on_hangup` once on that thread. Nothing that
// arrives on standard input is ever acted on. When the watch cannot go on
// (the system refuses to tell), it calls `on_failure` once instead, with
// "watch standard input: <system text>".
//
// On POSIX nothing is read: bytes waiting there stay unread. A hang-up is
// poll's POLLHUP or POLLRDHUP: a pipe whose writer has closed (also with
// bytes still unread in it), a socket whose peer has closed it or shut
// down its writing.
//
// On Windows standard input that is a pipe is looked at every 20 ms, and
// what has arrived there (such as a second message after the request) is
// read and dropped: only its end counts. The thread does not wait inside a
// read, so stopping the watch need not cancel one; where the pipe cannot be
// looked at (under Wine, a pipe from a Linux process) it waits in the read,
// which is cancelled, or left to end with the process, when the watch
// stops. A hang-up is the end of the input: the writing end closed
// (ERROR_BROKEN_PIPE), or a named pipe disconnected or closing at its
// server end (ERROR_PIPE_NOT_CONNECTED, ERROR_NO_DATA).
//
// Standard input that is a file, the null device or a console never
// reports a hang-up. Returns the watch; null when there is nothing to
// watch; on failure (no thread) "watch standard input: <system text>".
Result<std::unique_ptr<HangupWatch>> WatchStdinHangup(
    std::function<void()> on_hangup,
    std::function<void(const Error&)> on_failure);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_STDIO_H_
