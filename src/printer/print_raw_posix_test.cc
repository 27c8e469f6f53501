#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "gtest/gtest.h"
#include "printer/print_raw.h"
#include "testing/loopback.h"

namespace brantel::printer {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const RawLimits kLimits{milliseconds(1000), milliseconds(300),
                        milliseconds(200), milliseconds(1500)};

// A printer on loopback that takes one job and then behaves as told.
class Printer {
 public:
  enum class After {
    kClose,    // close its side at the sender's end
    kHold,     // keep the connection open and say nothing
    kChatter,  // keep sending a byte every 50 ms
  };
  struct Behaviour {
    After after = After::kClose;
    // Stop reading after this many bytes and keep the connection open;
    // with `close_early`, close it instead.
    std::optional<size_t> take;
    bool close_early = false;
  };

  explicit Printer(Behaviour b) : b_(b), fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 8 << 10;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = testing::BindLoopback(fd_);
    EXPECT_NE(port_, 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Printer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Idle() {
    while (!stop_) std::this_thread::sleep_for(milliseconds(10));
  }

  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    for (;;) {
      size_t want = sizeof buf;
      if (b_.take) want = std::min(want, *b_.take - received().size());
      if (want == 0) break;
      ssize_t n = read(c, buf, want);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    if (b_.take && !b_.close_early) Idle();
    if (!b_.take && b_.after == After::kHold) Idle();
    if (!b_.take && b_.after == After::kChatter) {
      while (!stop_ && send(c, "!", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    close(c);
  }

  Behaviour b_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::string received_;
};

std::string Bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  return out;
}

Document JobFor(const std::string& address, const std::string& bytes) {
  Document document;
  document.printer_config.printer_type = "RAW";
  document.printer_config.printer_uri = address;
  base64::Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size()),
      &document.content);
  return document;
}

struct Outcome {
  Result<Response> result;
  Clock::duration took;
};

Outcome Print(const std::string& address, const std::string& bytes,
              Context& ctx) {
  Document document = JobFor(address, bytes);
  Clock::time_point start = Clock::now();
  Result<Response> r = PrintDocumentRaw(ctx, document, DialRawPrinter, kLimits);
  return Outcome{std::move(r), Clock::now() - start};
}

TEST(PrintDocumentRaw, APrinterThatTakesEveryByteGetsThemUnchanged) {
  struct Case {
    const char* name;
    Printer::After after;
    size_t size;
    milliseconds at_least, below;
  };
  const Case cases[] = {
      // Its end closes the job at once.
      {"closes", Printer::After::kClose, 3 << 20, milliseconds(0),
       milliseconds(150)},
      // A quiet printer: the settle time.
      {"holds", Printer::After::kHold, 700, milliseconds(200),
       milliseconds(1000)},
      // One that keeps talking is let go at the linger time.
      {"chatters", Printer::After::kChatter, 700, milliseconds(1500),
       milliseconds(2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Printer printer({c.after, {}, false});
    std::string bytes = Bytes(c.size);
    auto ctx = Context::New();
    Outcome out = Print(printer.address(), bytes, *ctx);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(printer.received(), bytes);
    EXPECT_GE(out.took, c.at_least);
    if (c.after != Printer::After::kClose) EXPECT_LT(out.took, c.below);
  }
}

TEST(PrintDocumentRaw, APrinterThatStopsTakingFailsAfterTheStallLimit) {
  // The larger document stalls the writing; the smaller one is written
  // whole into the buffers, and only the printer's missing acknowledgement
  // tells that it stopped.
  // The silent printer takes nothing at all.
  struct Case {
    size_t take, size;
  };
  for (Case c :
       {Case{1000, 48 << 10}, Case{1000, 8 << 20}, Case{0, 48 << 10}}) {
    size_t size = c.size;
    SCOPED_TRACE(std::to_string(c.take) + " " + std::to_string(size));
    Printer printer({Printer::After::kHold, c.take, false});
    auto ctx = Context::New();
    Outcome out = Print(printer.address(), Bytes(size), *ctx);
    ASSERT_FALSE(out.result);
    const std::string& text = out.result.error().message();
    EXPECT_TRUE(
        text.starts_with("printer communication failed: the printer took "))
        << text;
    EXPECT_TRUE(text.ends_with(" of " + std::to_string(size) +
                               " bytes and then nothing for 300 ms"))
        << text;
    EXPECT_LT(out.took, milliseconds(3000));
  }
}

TEST(PrintDocumentRaw, APrinterThatClosesBeforeTheEndFails) {
  for (size_t size : {size_t{2000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    Printer printer({Printer::After::kClose, 10, true});
    auto ctx = Context::New();
    Outcome out = Print(printer.address(), Bytes(size), *ctx);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().message().starts_with(
        "printer communication failed: "))
        << out.result.error().message();
    // The reset reaches us in the write, or, when it arrives after the
    // last write, in the shutdown of our side.
    const std::string& text = out.result.error().message();
    EXPECT_TRUE(text.find("reset by peer") != std::string::npos ||
                text.find("not connected") != std::string::npos)
        << text;
  }
}

TEST(PrintDocumentRaw, NoPrinterListeningFailsAtOnce) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = testing::BindLoopback(fd);
  close(fd);  // nothing listens on the port now
  auto ctx = Context::New();
  std::string address = "127.0.0.1:" + std::to_string(port);
  Outcome out = Print(address, "^XA^XZ", *ctx);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "printer communication failed: dial tcp " + address +
                ": connect: Connection refused");
  EXPECT_LT(out.took, milliseconds(500));
}

TEST(PrintDocumentRaw, APrinterThatNeverTakesTheConnectionFailsAtTheLimit) {
  // A listener whose queue is full: the system drops further attempts.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = testing::BindLoopback(fd);
  ASSERT_EQ(listen(fd, 0), 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    queued.push_back(c);
  }
  std::this_thread::sleep_for(milliseconds(50));
  auto ctx = Context::New();
  Outcome out = Print(address, "^XA^XZ", *ctx);
  for (int c : queued) close(c);
  close(fd);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "printer communication failed: dial tcp " + address +
                ": connect: no connection within 1 s");
  EXPECT_GE(out.took, milliseconds(1000));
  EXPECT_LT(out.took, milliseconds(2500));
}

TEST(PrintDocumentRaw, TheEndOfTheContextEndsAStalledJob) {
  Printer printer({Printer::After::kHold, 0, false});
  Document document = JobFor(printer.address(), Bytes(8 << 20));
  RawLimits limits = kLimits;
  limits.stall = milliseconds(10'000);
  auto ctx = Context::New();
  std::thread leave([&] {
    std::this_thread::sleep_for(milliseconds(500));
    ctx->Cancel(Error("the browser left"));
  });
  Clock::time_point start = Clock::now();
  Result<Response> r = PrintDocumentRaw(*ctx, document, DialRawPrinter, limits);
  leave.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "printer communication failed: the browser left");
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
}

}  // namespace
}  // namespace brantel::printer
