/*
 * Lists printers for a command whose replies go out through a messaging host and a byte writer.
 * PostEachPrinter makes the callback that sends one frame per printer, and GetPrinters hands such
 * a callback to the listing while RunHandler deals with the final reply.
 */
#include "cmd/printer_list.h"

#include <utility>

#include "base/log.h"
#include "cmd/handler.h"

namespace brantel::cmd {
namespace {

// The listing has no result record: the reply's data stays null.
struct NoRecord {
  void WriteJson(json::Writer& w) const { w.Null(); }
};

}  // namespace

// The callback owns its copy of the command name but refers to the host and the writer, so both
// must outlive it. A failed post is logged and not passed back to the listing.
printer::AsyncInfo PostEachPrinter(std::string command_name,
                                   host::Host& messaging, ByteWriter& out) {
  return [command_name = std::move(command_name), &messaging,
          &out](printer::Info info) {
    OutgoingMessage message;
    message.command = command_name;
    message.response_data = json::Encode(info);
    if (auto s = PostReply(messaging, out, message); !s) {
      log::Error("Messaging.PostMessage error: " + s.error().message());
    }
  };
}

void GetPrinters(const IncomingCommand& command, Context& ctx,
                 OutgoingMessage& reply, const printer::AsyncInfo& on_printer) {
  RunHandler<printer::ListRequest, NoRecord>(
      command, reply, "Unable to unmarshall printers list request. Error: %v",
      "Unable to get printers. Error: %v",
      [&ctx, &on_printer](printer::ListRequest& request) {
        DeviceResult<NoRecord> result;
        if (auto s = printer::GetPrinters(ctx, request, on_printer); !s) {
          result.error = s.error();
        }
        return result;
      });
}

}  // namespace brantel::cmd
