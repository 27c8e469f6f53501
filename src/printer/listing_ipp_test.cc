/*
 * Tests the network listings with lambdas in place of the real browse. Each lambda runs on the
 * thread that called the listing and may call `found` itself, while the printer callback runs on
 * the forwarding thread. A listing then ends because the test cancels its context, its timeout
 * passes, the browse fails, or the timeout rules out a browse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "printer/listing.h"

namespace brantel::printer {
namespace {

mdns::Service Named(std::string label) {
  return mdns::Service{
      {label, "_ipp", "_tcp", "local"}, {"h", "local"}, 631, std::nullopt};
}

// Collects events from the browse and the callback, which run on different threads, hence the
// lock. Get returns a copy, which later additions don't change.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Gives v.size() when `e` is absent, so comparing the result with the size tests for presence.
size_t IndexOf(const std::vector<std::string>& v, const std::string& e) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), e) - v.begin());
}

TEST(GetPrintersIpp, HandsOverOneAtATimeAndNeverCallsBackAfterReturning) {
  auto ctx = Context::New();
  Events events;
  ListRequest request{"IPP", 30};
  Status s = GetPrintersIpp(
      *ctx, request,
      [&events](Info info) {
        events.Add("start " + info.printer_name);
        // The pause gives a queue the time to show itself: with one, "handed b" would come before
        // "end a".
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        events.Add("end " + info.printer_name);
      },
      [&events, &ctx](Context& browse_ctx, const FoundService& found) {
        EXPECT_FALSE(browse_ctx.Done());
        for (const char* name : {"a", "b", "c"}) {
          EXPECT_TRUE(found(Named(name)));
          events.Add(std::string("handed ") + name);
        }
        // The callback for "c" may still be running here. Cancelling stops further hand-overs, but
        // the listing joins the forwarding thread before it returns, so "end c" is still recorded.
        // Without the cancel the listing would wait out its 30 seconds.
        ctx->Cancel();  // the command's context ends the browse early
        return OkStatus();
      });
  EXPECT_TRUE(s);
  std::vector<std::string> got = events.Get();
  // Three printers with a start, an end and a handed event each. The order of "start a" and
  // "handed a" is left unchecked, since both follow the hand-over on different threads.
  ASSERT_EQ(got.size(), 9u);
  // Every callback ran, in order, and the last one ended before the
  // listing returned.
  EXPECT_LT(IndexOf(got, "end a"), IndexOf(got, "start b"));
  EXPECT_LT(IndexOf(got, "end b"), IndexOf(got, "start c"));
  EXPECT_LT(IndexOf(got, "end c"), got.size());
  // No queue: the browse waited while a callback ran.
  EXPECT_LT(IndexOf(got, "end a"), IndexOf(got, "handed b"));
  EXPECT_LT(IndexOf(got, "end b"), IndexOf(got, "handed c"));
}

TEST(GetPrintersIpp, ReturnsTheBrowsersErrorUnchanged) {
  auto ctx = Context::New();
  int calls = 0;
  Status s = GetPrintersIpp(
      *ctx, ListRequest{"IPP", 30}, [&calls](Info) { ++calls; },
      [](Context&, const FoundService&) -> Status {
        // The error has to come back at once, without waiting for the 30 seconds of the request.
        return Fail("mdns: no interface can receive IPv6 multicast");
      });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "mdns: no interface can receive IPv6 multicast");
  EXPECT_EQ(calls, 0);
}

TEST(GetPrintersIpp, ZeroOrNegativeTimeoutBrowsesNot) {
  // The lowest int64_t is included since it has no positive counterpart and would break code that
  // negates the timeout.
  for (int64_t timeout : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    SCOPED_TRACE(timeout);
    auto ctx = Context::New();
    bool browsed = false;
    Status s = GetPrintersIpp(
        *ctx, ListRequest{"IPP", timeout}, [](Info) {},
        [&browsed](Context&, const FoundService&) {
          browsed = true;
          return OkStatus();
        });
    EXPECT_TRUE(s);
    EXPECT_FALSE(browsed);
  }
}

TEST(GetPrintersIpp, EndsWithItsTimeoutAndAHugeOneDoesNotOverflow) {
  auto ctx = Context::New();
  std::optional<Error> cause;
  Status s = GetPrintersIpp(
      *ctx, ListRequest{"IPP", 1}, [](Info) {},
      [&cause](Context& browse_ctx, const FoundService&) {
        browse_ctx.Wait();
        // Copied inside the lambda because the browse context belongs to the listing, which also
        // cancels it on its way out.
        cause = browse_ctx.Cause();
        return OkStatus();
      });
  EXPECT_TRUE(s);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->message(), "get printers timeout");

  // INT64_MAX is cut to 3153600000 seconds before it reaches a clock. An overflowed deadline could
  // lie in the past, and the context would then be done already when the browse starts.
  bool live = false;
  s = GetPrintersIpp(
      *ctx, ListRequest{"IPP", INT64_MAX}, [](Info) {},
      [&live, &ctx](Context& browse_ctx, const FoundService&) {
        live = !browse_ctx.Done();
        ctx->Cancel();
        return OkStatus();
      });
  EXPECT_TRUE(s);
  EXPECT_TRUE(live);
}

TEST(GetPrintersRaw, GivesEachPrinterAnAddressWithItsPort) {
  auto ctx = Context::New();
  // Needs no lock: only the forwarding thread writes it, and that thread has been joined before
  // the check reads it.
  std::vector<std::string> got;
  ListRequest request{"RAW", 30};
  Status s = GetPrintersRaw(
      *ctx, request, [&got](Info info) { got.push_back(json::Encode(info)); },
      [&ctx](Context&, const FoundService& found) {
        EXPECT_TRUE(found(
            mdns::Service{{"Label Printer", "_pdl-datastream", "_tcp", "local"},
                          {"zebra-1", "local"},
                          9101,
                          std::vector<std::string>{"ty=ZT410"}}));
        ctx->Cancel();
        return OkStatus();
      });
  EXPECT_TRUE(s);
  // The port appears twice, appended to the host in "uri" and in its own field. The dot before the
  // colon ends the full host name.
  EXPECT_EQ(got, std::vector<std::string>{
                     R"({"type":"RAW","uri":"zebra-1.local.:9101",)"
                     R"("name":"Label Printer","port":9101,)"
                     R"("additionalInfo":["ty=ZT410"]})"});
}

}  // namespace
}  // namespace brantel::printer
