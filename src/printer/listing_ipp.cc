#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "printer/listing.h"
#include "printer/mdns.h"

namespace brantel::printer {
namespace {

constexpr int64_t kDefaultSeconds = 60;
// Longer browses are cut to this, which no clock overflows.
constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;

// Hands one service at a time from the browse to the forwarding thread,
// without a queue: Put returns once the forwarding thread has taken the
// service, which it does only when its previous callback has returned.
class Handover {
 public:
  // False when the hand-over was closed before the service was taken.
  bool Put(mdns::Service service) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(service);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }

  // The next service; none once closed.
  std::optional<mdns::Service> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<mdns::Service> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<mdns::Service> slot_;
  bool closed_ = false;
};

// The browse of GetPrintersIpp and GetPrintersRaw; `to_info` makes each
// found service's record.
Status BrowsePrinters(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer, const IppBrowser& browse,
                      Info (*to_info)(const mdns::Service&)) {
  int64_t seconds = request.timeout.value_or(kDefaultSeconds);
  if (seconds <= 0) return OkStatus();
  seconds = std::min(seconds, kMaxSeconds);
  std::shared_ptr<Context> browse_ctx = ctx.WithTimeout(
      std::chrono::seconds(seconds), Error("get printers timeout"));

  Handover handover;
  // A callback that blocks past the end of the browse must not hold the
  // browse: its hand-over gives up when the browse context ends.
  auto closer = browse_ctx->OnDone([&handover] { handover.Close(); });
  std::thread forward([&handover, &on_printer, to_info] {
    while (std::optional<mdns::Service> s = handover.Take()) {
      on_printer(to_info(*s));
    }
  });
  ScopeExit finish([&] {
    browse_ctx->Cancel();
    browse_ctx->RemoveOnDone(closer);
    handover.Close();
    forward.join();
  });

  Status started = browse(*browse_ctx, [&handover](mdns::Service s) {
    return handover.Put(std::move(s));
  });
  if (!started) return started;
  browse_ctx->Wait();
  return OkStatus();
}

Info ToRawInfo(const mdns::Service& service) {
  Info info = mdns::ToInfo(service);
  info.printer_type = "RAW";
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // ":" + std::to_string(...) here.
  info.printer_uri.push_back(':');
  info.printer_uri += std::to_string(service.port);
  return info;
}

}  // namespace

Status BrowseIpp(Context& ctx, const FoundService& found) {
  return Browse(ctx, "_ipp._tcp", found);
}

Status BrowseRaw(Context& ctx, const FoundService& found) {
  return Browse(ctx, "_pdl-datastream._tcp", found);
}

Status GetPrintersIpp(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer, const IppBrowser& browse) {
  return BrowsePrinters(ctx, request, on_printer, browse, mdns::ToInfo);
}

Status GetPrintersRaw(Context& ctx, const ListRequest& request,
                      const AsyncInfo& on_printer, const IppBrowser& browse) {
  return BrowsePrinters(ctx, request, on_printer, browse, ToRawInfo);
}

}  // namespace brantel::printer
