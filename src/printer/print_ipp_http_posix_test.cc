#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "gtest/gtest.h"
#include "printer/print_ipp.h"
#include "testing/loopback.h"

namespace brantel::printer {
namespace {

using std::chrono::milliseconds;

// A printer on loopback with a small receive buffer that takes the request
// 32 KiB at a time, a tenth of a second apart, then answers successful-ok.
class SlowPrinter {
 public:
  SlowPrinter() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 8 << 10;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = testing::BindLoopback(fd_);
    EXPECT_NE(port_, 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowPrinter() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  size_t received() const { return received_; }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    std::string buf(32 << 10, '\0');
    while (!got.ends_with("\r\n0\r\n\r\n")) {
      std::this_thread::sleep_for(milliseconds(100));
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), n);
    }
    received_ = got.size();
    // successful-ok, no attributes.
    std::string answer("\x02\x00\x00\x00\x00\x00\x00\x01\x03", 9);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
        "Content-Length: 9\r\n\r\n" +
        answer;
    (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    char ch;
    while (read(c, &ch, 1) > 0) {
    }
    close(c);
  }

  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> received_ = 0;
};

// The system's send buffer would take the whole document at once and the
// count of sent bytes would then stand still while the printer reads on.
TEST(PostIpp, APrinterThatTakesTheDocumentSlowlyIsNeverCutOff) {
  SlowPrinter printer;
  std::string document(512 << 10, 'd');
  IppPost post;
  post.url =
      "http://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
  post.ipp_request = "IPP";
  post.document = std::span<const char>(document);
  auto client = http::NewCurlClient();
  auto ctx = Context::New();
  auto start = std::chrono::steady_clock::now();
  auto r = PostIpp(*client, *ctx, post,
                   IppLimits{milliseconds(1000), milliseconds(700)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, 200);
  EXPECT_GT(printer.received(), document.size());
  // Slower than the stall limit by far.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace brantel::printer
