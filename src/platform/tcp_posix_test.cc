#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/io.h"
#include "gtest/gtest.h"
#include "platform/tcp.h"

namespace brantel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A listener on 127.0.0.1 with one accepted peer, played by the test.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    // The port was left 0 in the zeroed address, so the system chose a free one at bind();
    // getsockname() tells which.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Loopback() {
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
  }

  // Dials the listener and accepts the connection.
  std::unique_ptr<TcpConnection> Connect() {
    // Dialing before accept() on the same thread does not deadlock: the system completes the
    // handshake for a listening socket and queues the connection.
    auto conn = DialTcp("127.0.0.1", port_, *Context::New());
    EXPECT_TRUE(conn) << conn.error().message();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    peer_ = ::accept(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The peer's remote port is the client's local port, the first half of the endpoints text in
    // error messages.
    peer_port_ = ntohs(addr.sin_port);
    return conn ? std::move(*conn) : nullptr;
  }

  // "127.0.0.1:<client port>->127.0.0.1:<listener port>"
  std::string Endpoints() const {
    return "127.0.0.1:" + std::to_string(peer_port_) +
           "->127.0.0.1:" + std::to_string(port_);
  }

  void Send(std::string_view text) {
    ASSERT_EQ(::send(peer_, text.data(), text.size(), 0),
              static_cast<ssize_t>(text.size()));
  }
  std::string Receive() {
    char buf[256];
    ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Closes the peer, with a reset instead of a FIN when `reset`.
  void ClosePeer(bool reset) {
    if (reset) {
      // Lingering switched on with a time of 0 makes close() send a reset and drop unsent data.
      linger l{1, 0};
      ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(peer_);
    // Keeps the destructor from closing the same descriptor number again.
    peer_ = -1;
  }
  void CloseListener() {
    ::close(listener_);
    listener_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
  uint16_t peer_port_ = 0;
};

// Makes a single Read(), so it returns what has arrived by then, at most 1024 bytes; a failure
// comes back as "error: " and its message.
std::string ReadText(TcpConnection& conn, milliseconds wait) {
  uint8_t buf[1024];
  auto n = conn.Read(buf, steady_clock::now() + wait);
  if (!n) return "error: " + n.error().message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(TcpPosix, WritesAndReadsBeforeTheDeadline) {
  Loopback net;
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->Write(AsBytes("W\r"), *Context::New()).value_or(0), 2u);
  EXPECT_EQ(net.Receive(), "W\r");
  net.Send("ST,GS,+001234kg\r\n");
  EXPECT_EQ(ReadText(*conn, milliseconds(1000)), "ST,GS,+001234kg\r\n");
}

TEST(TcpPosix, DeadlinePassingIsATimeout) {
  Loopback net;
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  uint8_t buf[16];
  auto start = steady_clock::now();
  auto n = conn->Read(buf, start + milliseconds(150));
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(Error::Kind::kTimeout));
  EXPECT_EQ(n.error().message(),
            "read tcp " + net.Endpoints() + ": i/o timeout");
  // The deadline counts from `start`, so about 150 ms should pass; the bounds allow 5 ms of slack
  // below and a busy machine above.
  EXPECT_GE(waited, milliseconds(145));
  EXPECT_LT(waited, milliseconds(1000));
  // Data that comes later is still read whole.
  net.Send("late");
  EXPECT_EQ(ReadText(*conn, milliseconds(1000)), "late");
}

TEST(TcpPosix, PeerClosingGivesEofAndResetGivesTheSystemText) {
  {
    Loopback net;
    auto conn = net.Connect();
    ASSERT_TRUE(conn);
    net.Send("last");
    net.ClosePeer(false);
    EXPECT_EQ(ReadText(*conn, milliseconds(1000)), "last");
    // Data sent before the close is delivered first; after that every recv() returns 0, so EOF
    // repeats.
    EXPECT_EQ(ReadText(*conn, milliseconds(1000)), "error: EOF");
    EXPECT_EQ(ReadText(*conn, milliseconds(1000)), "error: EOF");
  }
  {
    Loopback net;
    auto conn = net.Connect();
    ASSERT_TRUE(conn);
    net.ClosePeer(true);
    EXPECT_EQ(
        ReadText(*conn, milliseconds(1000)),
        "error: read tcp " + net.Endpoints() + ": Connection reset by peer");
  }
}

TEST(TcpPosix, WritingToAClosedPeerFailsWithoutASignal) {
  Loopback net;
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  net.ClosePeer(true);
  ::usleep(20000);
  // Starts as a success so that the loop is entered; it then stops at the first failed write. Only
  // the start of the message is checked below, because the system text depends on whether the
  // write meets the reset itself or a connection already broken.
  Result<size_t> written = 0;
  for (int i = 0; i < 10 && written; ++i)
    written = conn->Write(AsBytes("W\r"), *Context::New());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message().rfind("write tcp " + net.Endpoints(), 0),
            0u)
      << written.error().message();
}

TEST(TcpPosix, RefusedConnectionCarriesTheAddressAndSystemText) {
  Loopback net;
  // Taken while the listener is open; once it is closed, nothing listens on this port and the
  // connect is refused.
  uint16_t port = net.port();
  net.CloseListener();
  auto conn = DialTcp("127.0.0.1", port, *Context::New());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) +
                ": connect: Connection refused");
}

TEST(TcpPosix, ConnectEndsWithTheContext) {
  // A listener whose accept queue is full: the system drops further
  // connection requests, and a connect would retry them for minutes.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect() returns at once even when the request is dropped. With a
    // backlog of 0 Linux still queues one connection, which four attempts overfill. The
    // descriptors stay open until the end to keep the queue full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  ::usleep(50000);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto root = Context::New();
  auto ctx =
      root->WithTimeout(milliseconds(300), Error("scale process timeout"));
  auto start = steady_clock::now();
  // An address literal needs no resolver, so the 300 ms run out while waiting for the connect, and
  // the message says "connect:" rather than "lookup".
  auto conn = DialTcp("127.0.0.1", ntohs(addr.sin_port), *ctx);
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp " + address + ": connect: scale process timeout");
  EXPECT_LT(waited, milliseconds(10000));

  // A context that has ended already: no connect at all.
  auto ended = Context::New();
  ended->Cancel(Error("cancelled by user interrupt"));
  conn = DialTcp("127.0.0.1", ntohs(addr.sin_port), *ended);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp " + address + ": connect: cancelled by user interrupt");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(TcpPosix, WriteEndsWithTheContext) {
  Loopback net;  // whose peer never reads
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  // 64 MiB, more than the socket buffers on both sides take here, so Write() ends up waiting for
  // room until the context ends.
  std::string big(64 << 20, 'W');
  auto root = Context::New();
  auto ctx =
      root->WithTimeout(milliseconds(300), Error("scale process timeout"));
  auto start = steady_clock::now();
  auto written = conn->Write(AsBytes(big), *ctx);
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "write tcp " + net.Endpoints() + ": scale process timeout");
  EXPECT_LT(waited, milliseconds(10000));

  // What fits at once is written also after the context has ended.
  Loopback fresh;
  auto other = fresh.Connect();
  ASSERT_TRUE(other);
  // `ctx` has already timed out above, but the new connection's send buffer is empty: the first
  // send() takes both bytes and Write() never waits on the context.
  EXPECT_TRUE(other->Write(AsBytes("C\r"), *ctx));
  EXPECT_EQ(fresh.Receive(), "C\r");
}

TEST(TcpPosix, HostWithNulFailsAsAnUnknownName) {
  Loopback net;  // listening on the address before the NUL
  // The length is given because a plain C string would end at the NUL: 9 characters, the NUL and 8
  // more make 18. If the name were cut there, the dial would reach the listener and succeed.
  std::string host("127.0.0.1\0.example", 18);
  auto conn = DialTcp(host, net.port(), *Context::New());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp: lookup " + host + ": Name or service not known");
}

TEST(TcpPosix, ClosedConnectionRefusesUse) {
  Loopback net;
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  conn->Close();
  // The first Close() set the descriptor to -1, so this one returns early. The endpoints text is
  // kept apart from the descriptor and still appears in the error below.
  conn->Close();
  EXPECT_EQ(ReadText(*conn, milliseconds(100)),
            "error: read tcp " + net.Endpoints() +
                ": use of closed network connection");
}

}  // namespace
}  // namespace brantel::platform
