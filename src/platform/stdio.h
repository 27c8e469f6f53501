// The process's standard streams as byte streams.
//
// The streams are unbuffered: every Write is one system write (repeated
// when a signal interrupts it), so a frame or a log record written with one
// Write reaches the other side as written. On Windows SetBinaryStdio turns
// off the C runtime's line-ending translation on standard input and output.
#ifndef BRANTEL_PLATFORM_STDIO_H_
#define BRANTEL_PLATFORM_STDIO_H_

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

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_STDIO_H_
