// The handler of "GetPrinters": one reply per printer found, then the
// final reply.
#ifndef BRANTEL_CMD_PRINTER_LIST_H_
#define BRANTEL_CMD_PRINTER_LIST_H_

#include "base/context.h"
#include "base/io.h"
#include "cmd/native_command.h"
#include "host/host.h"
#include "printer/printer.h"

namespace brantel::cmd {

// The per-printer callback of "GetPrinters": posts each printer through
// `messaging` to `out` as {"command":<name>,"responseData":{...}}. A frame
// that cannot be written is logged at ERROR as "Messaging.PostMessage
// error: <failure>" and the listing goes on. Safe to call from any thread.
printer::AsyncInfo PostEachPrinter(std::string command_name,
                                   host::Host& messaging, ByteWriter& out);

// Decodes a ListRequest and lists the printers of its type through
// `on_printer`. The reply's "responseData" stays null; a decoding failure
// (logged as "Unable to unmarshall printers list request. Error: %v") or a
// listing failure (logged as "Unable to get printers. Error: %v") becomes
// its error. Returns only after the last callback has returned.
void GetPrinters(const IncomingCommand& command, Context& ctx,
                 OutgoingMessage& reply, const printer::AsyncInfo& on_printer);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_PRINTER_LIST_H_
