#include "cmd/native_command.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "cmd/dispatch.h"
#include "cmd/handler.h"
#include "platform/interrupt.h"
#include "platform/stdio.h"

namespace brantel::cmd {

std::string FormatMessage(std::string_view message, std::string_view value) {
  std::string out(message);
  size_t at = out.find("%v");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void OutgoingMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("command");
  w.String(command);
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  w.Key("responseData");
  if (response_data) {
    w.Raw(*response_data);
  } else {
    w.Null();
  }
  w.EndObject();
}

void TypeResponse::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (!types.empty()) {
    w.Key("types");
    w.StringList(types);
  }
  w.EndObject();
}

TypeResponse GetPrinterTypes() { return TypeResponse{{"IPP", "DIRECT"}}; }

void ParseNativeCommand(const IncomingCommand& command, Context& ctx,
                        host::Host& messaging, ByteWriter& out) {
  log::Info("Parsing Command", {{"command", command.command}});
  OutgoingMessage reply;
  reply.command = command.command;
  Dispatch(command, ctx, messaging, out, reply);
  if (auto s = messaging.PostMessage(out, reply); !s) {
    log::Error("Messaging.PostMessage error: " + s.error().message());
  }
}

void RunCommandTask(host::Host& messaging, ByteReader& in, ByteWriter& out,
                    std::shared_ptr<Context> ctx) {
  IncomingCommand command;
  if (auto s = messaging.OnMessage(in, &command); !s) {
    // The input ended before a frame: end without a reply or a record.
    if (s.error().Is(Error::Kind::kEndOfInput)) return;
    log::Error("Messaging.OnMessage error: " + s.error().message());
  }
  ParseNativeCommand(command, *ctx, messaging, out);
}

void WaitForCommand(host::Host& messaging) {
  std::shared_ptr<Context> ctx = Context::New();
  // The watcher comes first: on POSIX it must be in place before any other
  // thread starts.
  platform::WatchInterrupt(
      [ctx] { ctx->Cancel(Error("cancelled by user interrupt")); });
  std::thread([&messaging, ctx] {
    RunCommandTask(messaging, platform::StdinReader(),
                   platform::StdoutWriter(), ctx);
    ctx->Cancel();
  }).detach();
  ctx->Wait();
}

}  // namespace brantel::cmd
