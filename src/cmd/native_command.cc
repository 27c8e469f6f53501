#include "cmd/native_command.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/closing.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cmd/camera_handlers.h"
#include "cmd/handler.h"
#include "cmd/printer_handlers.h"
#include "cmd/scale_handlers.h"
#include "host/registration.h"
#include "platform/interrupt.h"
#include "platform/system.h"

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

namespace {

void Ping(const HandlerArgs&, OutgoingMessage& reply) {
  reply.response_data = "\"pong\"";
}

void Version(const HandlerArgs& args, OutgoingMessage& reply) {
  // The origins are the ones the installed manifest lets in.
  host::Host described = args.host;
  described.allowed_exts = host::OriginsInUse(args.host);
  reply.response_data = json::Encode(described);
}

void GetCapabilities(const HandlerArgs& args, OutgoingMessage& reply) {
  reply.response_data = json::Encode(CapabilitiesOf(args.host));
}

struct Entry {
  std::string_view name;
  Handler handler;
  bool reaches_device;
};

// Names are compared exactly and case-sensitively.
constexpr Entry kCommands[] = {
    {"ping", Ping, false},
    {"Version", Version, false},
    {"GetPrinterTypes", GetPrinterTypes, false},
    {"GetCapabilities", GetCapabilities, false},
    {"GetPorts", GetPorts, true},
    {"GetWeight", GetWeight, true},
    {"GetDebugData", GetDebugData, true},
    {"WatchWeight", WatchWeight, true},
    {"GetPrinters", GetPrinters, true},
    {"PrintDocument", PrintDocument, true},
    {"GetPrinterStatus", GetPrinterStatus, true},
    {"CaptureImage", CaptureImage, true},
    {"CaptureImages", CaptureImages, true},
};

const Entry* Find(std::string_view name) {
  for (const Entry& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The cause of a run's end when the browser has closed the connection.
constexpr const char* kBrowserLeft = "browser closed the connection";

// How long work that the browser has left may take to end on its own.
constexpr std::chrono::milliseconds kLeavingGrace{250};

// Longest command name echoed in a reply that replaces an oversized one.
constexpr size_t kEchoedNameLimit = 1024;

}  // namespace

void Capabilities::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("version");
  w.String(version);
  w.Key("commands");
  w.StringList(commands);
  w.Key("printerTypes");
  w.StringList(printer_types);
  w.Key("platform");
  w.String(platform);
  w.Key("arch");
  w.String(arch);
  w.EndObject();
}

Capabilities CapabilitiesOf(const host::Host& host) {
  Capabilities c;
  c.version = host.version;
  for (const Entry& e : kCommands) c.commands.emplace_back(e.name);
  c.printer_types = PrinterTypes().types;
  c.platform = platform::SystemName();
  c.arch = platform::ArchName();
  return c;
}

bool ReachesDevice(std::string_view name) {
  const Entry* e = Find(name);
  return e != nullptr && e->reaches_device;
}

Status PostReply(host::Channel& channel, const OutgoingMessage& reply) {
  std::string text = json::Encode(reply);
  if (text.size() <= kBrowserMessageLimit) {
    return channel.PostJson(text);
  }
  OutgoingMessage replacement;
  replacement.command =
      std::string(utf8::Prefix(reply.command, kEchoedNameLimit));
  replacement.error = "reply of " + std::to_string(text.size()) +
                      " bytes exceeds the browser's message limit of " +
                      std::to_string(kBrowserMessageLimit) + " bytes";
  log::Error(replacement.error);
  text.clear();
  text.shrink_to_fit();
  return channel.Post(replacement);
}

void RunCommand(const HandlerArgs& args) {
  log::Info("Parsing Command", {{"command", args.command.command}});
  OutgoingMessage reply;
  reply.command = args.command.command;
  if (const Entry* entry = Find(args.command.command)) {
    entry->handler(args, reply);
  } else {
    reply.error = "Unknown Command";
  }
  if (auto s = PostReply(args.channel, reply); !s) {
    // After an interrupt the run ends without a reply, and says nothing.
    if (s.error().Is(Error::Kind::kInterrupted)) return;
    log::Error("Messaging.PostMessage error: " + s.error().message());
  }
}

bool ReadCommand(host::Channel& channel, IncomingCommand* command) {
  if (auto s = channel.Read(command); !s) {
    // The input ended before a frame: end without a reply or a record.
    if (s.error().Is(Error::Kind::kEndOfInput)) return false;
    log::Error("Messaging.OnMessage error: " + s.error().message());
  }
  return true;
}

void ServeOneCommand(host::Channel& channel, const host::Host& host,
                     const Devices& devices) {
  // The host starts once per command, so its start counts in every
  // command's latency: no thread is started before one is needed. While
  // the frame is read, and for the commands the dispatch answers at once,
  // there is nothing to cancel, and an interrupt ends the run as it always
  // does: exit code 0, no reply.
  platform::ExitOnInterrupt(0);
  ServeCommand(channel, host, devices, platform::WatchInterrupt,
               platform::WatchStdinHangup);
}

void ServeCommand(host::Channel& channel, const host::Host& host,
                  const Devices& devices, const InterruptWatch& watch,
                  const HangupWatch& watch_hangup) {
  // After an interrupt this function returns while the command task may
  // still be reading the request: the task owns it with this function.
  auto command = std::make_shared<IncomingCommand>();
  if (!ReadCommand(channel, command.get())) return;
  if (!ReachesDevice(command->command)) {
    std::shared_ptr<Context> ctx = Context::New();
    RunCommand(HandlerArgs{*command, *ctx, channel, host, devices});
    return;
  }

  // Device work: the interrupt watcher cancels the run's context, the
  // command task does the work, and this task waits for the context.
  //
  // No frame may start once the interrupt is here: cancelling ends the
  // device work (a child process is killed), and the command task would
  // otherwise hurry to post its failure before this task wakes. After the
  // interrupt the process ends whatever the task is doing, but not in the
  // middle of a frame: a frame being written is finished, and none is
  // started after it.
  RunInterruptible(
      watch,
      [command, &channel, &host, &devices](Context& ctx) {
        RunCommand(HandlerArgs{*command, ctx, channel, host, devices});
      },
      [&channel] { channel.Stop(); }, watch_hangup);
}

bool RunInterruptible(const InterruptWatch& watch,
                      std::function<void(Context&)> work,
                      std::function<void()> on_interrupt,
                      const HangupWatch& watch_hangup) {
  std::shared_ptr<Context> ctx = Context::New();
  std::shared_ptr<Context> finished = Context::New();
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  watch([ctx, interrupted, on_interrupt] {
    interrupted->store(true);
    if (on_interrupt) on_interrupt();
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  // The browser keeps the host's standard input open while it waits for
  // the reply, and closes it when nobody waits any more (the extension
  // disconnected, its worker stopped, the browser exited). The work is
  // then for nobody: it is cancelled as on an interrupt, and noted.
  std::unique_ptr<platform::HangupWatch> hangup;
  if (watch_hangup) {
    auto not_watching = [](const Error& e) {
      log::Warn("Not watching for the browser leaving",
                {{"error", e.message()}});
    };
    auto watch = watch_hangup(
        [ctx, interrupted, left, on_interrupt] {
          if (ctx->Done()) return;  // the run has ended: the reply is out
          left->store(true);
          interrupted->store(true);
          if (on_interrupt) on_interrupt();
          log::Warn("Cancelling command", {{"cause", kBrowserLeft}});
          ctx->Cancel(Error(kBrowserLeft));
        },
        not_watching);
    if (watch) {
      hangup = std::move(*watch);
    } else {
      not_watching(watch.error());
    }
  }
  std::thread task([ctx, finished, work = std::move(work)] {
    work(*ctx);
    ctx->Cancel();
    finished->Cancel();
  });
  ctx->Wait();
  if (interrupted->load()) {
    if (on_interrupt) on_interrupt();
    // Work that the browser has left and that holds something it must
    // close (base/closing.h) gets a moment to end on its own.
    if (left->load() && ClosingGuard::AnyHeld() &&
        finished->WaitFor(kLeavingGrace)) {
      task.join();
      hangup.reset();  // it has reported: its thread is ending
      return true;
    }
    task.detach();
    (void)hangup.release();  // its thread may still be returning
    return true;
  }
  hangup.reset();
  task.join();
  return false;
}

}  // namespace brantel::cmd
