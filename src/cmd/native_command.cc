#include "cmd/native_command.h"

#include <atomic>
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

namespace {

// The cause of a run's end when the browser has closed the connection.
constexpr const char* kBrowserLeft = "browser closed the connection";

// Longest command name echoed in a reply that replaces an oversized one.
constexpr size_t kEchoedNameLimit = 1024;

// `text` cut to at most `limit` bytes, not inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace

Status PostReply(host::Host& messaging, ByteWriter& out,
                 const OutgoingMessage& reply) {
  std::string text = json::Encode(reply);
  if (text.size() <= kBrowserMessageLimit) {
    return messaging.PostJson(out, text);
  }
  OutgoingMessage replacement;
  replacement.command = std::string(CutUtf8(reply.command, kEchoedNameLimit));
  replacement.error = "reply of " + std::to_string(text.size()) +
                      " bytes exceeds the browser's message limit of " +
                      std::to_string(kBrowserMessageLimit) + " bytes";
  log::Error(replacement.error);
  text.clear();
  text.shrink_to_fit();
  return messaging.PostMessage(out, replacement);
}

void ParseNativeCommand(IncomingCommand& command, Context& ctx,
                        host::Host& messaging, ByteWriter& out) {
  log::Info("Parsing Command", {{"command", command.command}});
  OutgoingMessage reply;
  reply.command = command.command;
  Dispatch(command, ctx, messaging, out, reply);
  if (auto s = PostReply(messaging, out, reply); !s) {
    // After an interrupt the run ends without a reply, and says nothing.
    if (s.error().Is(Error::Kind::kInterrupted)) return;
    log::Error("Messaging.PostMessage error: " + s.error().message());
  }
}

bool ReadCommand(host::Host& messaging, ByteReader& in,
                 IncomingCommand* command) {
  if (auto s = messaging.OnMessage(in, command); !s) {
    // The input ended before a frame: end without a reply or a record.
    if (s.error().Is(Error::Kind::kEndOfInput)) return false;
    log::Error("Messaging.OnMessage error: " + s.error().message());
  }
  return true;
}

void WaitForCommand(host::Host& messaging) {
  ByteReader& in = platform::StdinReader();
  ByteWriter& out = platform::StdoutWriter();
  std::shared_ptr<Context> ctx = Context::New();

  // The host starts once per command, so its start counts in every
  // command's latency: no thread is started before one is needed. While
  // the frame is read, and for the commands the dispatch answers at once,
  // there is nothing to cancel, and an interrupt ends the run as it always
  // does: exit code 0, no reply.
  platform::ExitOnInterrupt(0);
  IncomingCommand command;
  if (!ReadCommand(messaging, in, &command)) return;
  if (!ReachesDevice(command.command)) {
    ParseNativeCommand(command, *ctx, messaging, out);
    return;
  }

  // Device work: the interrupt watcher cancels the run's context, the
  // command task does the work, and this task waits for the context. The
  // watcher comes first: on POSIX it must be in place before any other
  // thread starts.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  platform::WatchInterrupt([ctx, interrupted] {
    interrupted->store(true);
    // No frame may start once the interrupt is here: cancelling ends the
    // device work (a child process is killed), and the command task would
    // otherwise hurry to post its failure before this task wakes.
    host::StopFrames();
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  // The browser keeps the host's standard input open while it waits for
  // the reply, and closes it when nobody waits any more (the extension
  // disconnected, its worker stopped, the browser exited). The work is
  // then for nobody: it is cancelled as on an interrupt, and noted.
  std::unique_ptr<platform::HangupWatch> hangup =
      platform::WatchStdinHangup([ctx, interrupted] {
        if (ctx->Done()) return;  // the run has ended: the reply is out
        interrupted->store(true);
        host::StopFrames();
        log::Warn("Cancelling command", {{"cause", kBrowserLeft}});
        ctx->Cancel(Error(kBrowserLeft));
      });
  std::thread task([&] {
    ParseNativeCommand(command, *ctx, messaging, out);
    ctx->Cancel();
  });
  ctx->Wait();
  // After an interrupt, or once the browser has gone, the process ends
  // whatever the task is doing, but not in the middle of a frame: a frame
  // being written is finished, and none is started after it. Otherwise the
  // task has finished and is joined.
  if (interrupted->load()) {
    host::StopFrames();
    task.detach();
    (void)hangup.release();  // its thread may still be returning
  } else {
    hangup.reset();
    task.join();
  }
}

}  // namespace brantel::cmd
