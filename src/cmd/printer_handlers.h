// The handlers of the printer commands "GetPrinterTypes", "GetPrinters",
// "PrintDocument" and "GetPrinterStatus": decode the request, call the printer
// router, fill the reply. Each reaches the printers through
// `args.devices.printer`.
#ifndef BRANTEL_CMD_PRINTER_HANDLERS_H_
#define BRANTEL_CMD_PRINTER_HANDLERS_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/handler.h"

namespace brantel::cmd {

// The reply data of "GetPrinterTypes".
struct TypeResponse {
  std::vector<std::string> types;  // "types", left out when empty
  void WriteJson(json::Writer& w) const;
};

// The connection types the printer router knows: "IPP", "DIRECT" and "RAW".
TypeResponse PrinterTypes();

// Replies with PrinterTypes(); reaches no device.
void GetPrinterTypes(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a ListRequest and lists the printers of its type, posting each
// on `args.channel` as {"command":<name>,"responseData":{...}} before the
// final reply; a frame that cannot be written is logged at ERROR as
// "Messaging.PostMessage error: <failure>" and the listing goes on. The
// reply's "responseData" stays null; a decoding failure (logged as "Unable
// to unmarshall printers list request. Error: %v") or a listing failure
// (logged as "Unable to get printers. Error: %v") becomes its error.
// Returns only after the last printer has been posted.
void GetPrinters(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a Document and prints it; the reply's result is {} after a
// successful print and null after a failure. Failures are logged as
// "Unable to unmarshall print document request. Error: ..." or "Unable to
// print document. Error: ...". The request data is decoded where it lies,
// and the document's bytes in it: the command's request data is consumed.
void PrintDocument(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a printer Config and asks that printer how it is; the reply's
// result is the PrinterStatus, null after a failure. Failures are logged
// as "Unable to unmarshall printer status request. Error: ..." or "Unable
// to get printer status. Error: ...".
void GetPrinterStatus(const HandlerArgs& args, OutgoingMessage& reply);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_PRINTER_HANDLERS_H_
