#include "cmd/printer_handlers.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "cmd/handler.h"
#include "printer/printer.h"

namespace brantel::cmd {

// The handler pattern of RunHandler, decoding in place: a document of tens
// of megabytes is neither copied out of the frame nor out of the request
// data.
void PrintDocument(IncomingCommand& command, Context& ctx,
                   OutgoingMessage& reply) {
  printer::Document document;
  if (Status s = json::DecodeTaking(&command.request_data, &document); !s) {
    reply.error = s.error().message();
    log::Error(
        FormatMessage("Unable to unmarshall print document request. Error: %v",
                      s.error().message()));
    return;
  }
  auto result = printer::PrintDocument(ctx, document);
  if (!result) {
    reply.error = result.error().message();
    log::Error(FormatMessage("Unable to print document. Error: %v",
                             result.error().message()));
    return;
  }
  reply.response_data = json::Encode(*result);
}

}  // namespace brantel::cmd
