// Printing through the sibling printing program: "./kivrel" ("./kivrel.exe"
// on Windows) in the working directory, started with the two arguments
// "/pipe" and the printer name, the PDF on its standard input. Exit status
// 0 means printed; anything else is a failure, explained on its standard
// error.
#ifndef BRANTEL_PRINTER_PRINT_DIRECT_H_
#define BRANTEL_PRINTER_PRINT_DIRECT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "printer/printer.h"

namespace brantel::printer {

// Makes the child process; tests hand in their own.
using ChildFactory = std::function<std::unique_ptr<platform::ChildProcess>(
    std::string program, std::vector<std::string> args)>;

// The sibling program's path, relative to the working directory.
std::string SiblingProgram();

// Decodes the document's Base64 content where it lies (the content is
// left changed) and hands the bytes to the sibling program for the printer
// named by the config's "uri". The child is terminated when `ctx` ends.
// Each failure is logged at ERROR and returned with its step:
// "parse document content: ...", "open stdin pipe: ...", "print command:
// ..." (the child could not start), "write document content: ...", "close
// stdin pipe: ...", or "print command: <exit status>: <its standard error,
// trimmed>" (of a long one its first and last 64 KiB, see ChildProcess).
Result<Response> PrintDocumentDirect(
    Context& ctx, Document& document,
    const ChildFactory& new_child);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINT_DIRECT_H_
