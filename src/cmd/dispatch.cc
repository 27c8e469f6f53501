/*
 * Answers one decoded command by looking its name up in a fixed table and calling the handler
 * found there. The small functions ahead of the table bring handlers with differing parameter
 * lists to the one signature that a table entry can hold. Dispatch and ReachesDevice go through
 * the same lookup, so a name is known to both or to neither. Dispatch posts no final reply itself:
 * it leaves the result or the error in `reply` for its caller.
 */
#include "cmd/dispatch.h"

#include <utility>

#include "cmd/camera_handlers.h"
#include "cmd/printer_handlers.h"
#include "cmd/printer_list.h"
#include "cmd/scale_handlers.h"

namespace brantel::cmd {
namespace {

void Ping(const HandlerArgs&, OutgoingMessage& reply) {
  // The reply data is raw JSON, so the quotes belong to the value; a bare pong would not be valid
  // JSON.
  reply.response_data = "\"pong\"";
}

void Version(const HandlerArgs& args, OutgoingMessage& reply) {
  reply.response_data = json::Encode(args.messaging);
}

void PrinterTypes(const HandlerArgs&, OutgoingMessage& reply) {
  reply.response_data = json::Encode(GetPrinterTypes());
}

void Ports(const HandlerArgs& args, OutgoingMessage& reply) {
  GetPorts(args.command, reply);
}

void Weight(const HandlerArgs& args, OutgoingMessage& reply) {
  GetWeight(args.command, args.ctx, reply);
}

void DebugData(const HandlerArgs& args, OutgoingMessage& reply) {
  GetDebugData(args.command, args.ctx, reply);
}

void Image(const HandlerArgs& args, OutgoingMessage& reply) {
  CaptureImage(args.command, args.ctx, reply);
}

void Images(const HandlerArgs& args, OutgoingMessage& reply) {
  CaptureImages(args.command, args.ctx, reply);
}

void Printers(const HandlerArgs& args, OutgoingMessage& reply) {
  GetPrinters(args.command, args.ctx, reply,
              PostEachPrinter(args.command.command, args.messaging, args.out));
}

void Print(const HandlerArgs& args, OutgoingMessage& reply) {
  PrintDocument(args.command, args.ctx, reply);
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
    {"GetPrinterTypes", PrinterTypes, false},
    {"GetPorts", Ports, true},
    {"GetWeight", Weight, true},
    {"GetDebugData", DebugData, true},
    {"GetPrinters", Printers, true},
    {"PrintDocument", Print, true},
    {"CaptureImage", Image, true},
    {"CaptureImages", Images, true},
};

const Entry* Find(std::string_view name) {
  // The scan stops at the first match, so a second entry with the same name would never be
  // reached.
  for (const Entry& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

bool ReachesDevice(std::string_view name) {
  const Entry* e = Find(name);
  // The null test must come first: an unknown name has no entry to read.
  return e != nullptr && e->reaches_device;
}

void Dispatch(IncomingCommand& command, Context& ctx, host::Host& messaging,
              ByteWriter& out, OutgoingMessage& reply) {
  const Entry* entry = Find(command.command);
  if (entry == nullptr) {
    reply.error = "Unknown Command";
    return;
  }
  entry->handler(HandlerArgs{command, ctx, messaging, out}, reply);
}

}  // namespace brantel::cmd
