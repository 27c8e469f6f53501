/*
 * Runs Easy against loopback addresses and checks three failures of Perform: a context that ends
 * during a transfer, one that ended beforehand, and a connection that cannot be made. A listening
 * socket that is never accepted from stands in for a mute peer, and closing it leaves a port that
 * refuses connections.
 */
#include "base/curl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace brantel::curl {
namespace {

// A loopback listener that accepts connections into its backlog and never
// answers. Returns its port; `fd` receives the socket.
int SilentListener(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname below reads it back. The caller
  // owns the socket and must close it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes handshakes for queued connections, so a client connects and then waits
  // for an answer although accept is never called.
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(CurlEasy, EndingTheContextEndsATransferAtOnce) {
  int fd = -1;
  int port = SilentListener(fd);
  auto easy = Easy::Create();
  ASSERT_TRUE(easy.has_value()) << easy.error().message();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  curl_easy_setopt(easy->get(), CURLOPT_URL, url.c_str());

  auto ctx = Context::New();
  std::thread canceller([&] {
    // The pause gives Perform time to connect and start waiting before the cancel arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  auto start = std::chrono::steady_clock::now();
  Status s = easy->Perform(*ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  close(fd);

  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cancelled by user interrupt");
  // Far below the poll's ten-second tick: the context woke the transfer.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(CurlEasy, AnEndedContextStartsNothing) {
  auto easy = Easy::Create();
  ASSERT_TRUE(easy.has_value());
  // No server is needed at this address: Perform returns the cause at its first check, before it
  // creates a multi handle.
  curl_easy_setopt(easy->get(), CURLOPT_URL, "http://127.0.0.1:9/");
  auto ctx = Context::New();
  ctx->Cancel(Error("scale process timeout"));
  Status s = easy->Perform(*ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "scale process timeout");
}

TEST(CurlEasy, AFailureCarriesCurlsTextAndCode) {
  int fd = -1;
  int port = SilentListener(fd);
  close(fd);  // nothing listens there now
  auto easy = Easy::Create();
  ASSERT_TRUE(easy.has_value());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(easy->get(), CURLOPT_URL, url.c_str());
  auto ctx = Context::New();
  Status s = easy->Perform(*ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(easy->code(), CURLE_COULDNT_CONNECT);
  // The address appears in the detailed text of the error buffer, not in libcurl's generic
  // description of the code, so this shows that the buffer is preferred.
  EXPECT_NE(s.error().message().find("127.0.0.1"), std::string::npos)
      << s.error().message();
}

}  // namespace
}  // namespace brantel::curl
