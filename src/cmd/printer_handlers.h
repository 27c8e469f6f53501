// The handler of the printing command "PrintDocument": decode the
// document, print it through the printer router, fill the reply.
#ifndef BRANTEL_CMD_PRINTER_HANDLERS_H_
#define BRANTEL_CMD_PRINTER_HANDLERS_H_

#include "base/context.h"
#include "cmd/native_command.h"

namespace brantel::cmd {

// Decodes a Document and prints it; the reply's result is {} after a
// successful print and null after a failure. Failures are logged as
// "Unable to unmarshall print document request. Error: ..." or "Unable to
// print document. Error: ...". The request data is decoded where it lies,
// and the document's bytes in it: the command's request data is consumed.
void PrintDocument(IncomingCommand& command, Context& ctx,
                   OutgoingMessage& reply);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_PRINTER_HANDLERS_H_
