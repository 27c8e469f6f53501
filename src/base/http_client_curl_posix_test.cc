/*
 * Runs the libcurl client against real sockets on the same machine, with a thread of the test
 * process playing the server. A test sets up a peer that is already listening, describes a request
 * to it, sends that on its own thread and then checks the result and, where it matters, the bytes
 * the peer recorded. One kind of peer reads a whole request and gives a fixed answer; the other
 * runs a function on the accepted connection, for exchanges that stop half-way. Both accept a
 * single connection and join their thread on destruction, so a test that sends twice to a live
 * server needs a second peer. Time bounds are loose on the upper side, to tell an ended transfer
 * from a hanging one.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "gtest/gtest.h"
#include "testing/loopback.h"

namespace brantel::http {
namespace {

using std::chrono::steady_clock;

// A peer on loopback (TCP or a Unix socket) that serves one connection:
// reads the request (headers, and a body of declared length or chunked),
// writes `answer` (nothing at all while the connection lasts when it is
// empty), then bytes without end when `endless` is set, until the client
// goes away.
class Peer {
 public:
  // Once this returns the socket is listening, so a client may connect at once: the system queues
  // the connection until the thread accepts it. With a socket path, port() stays 0.
  explicit Peer(std::string answer, bool endless = false,
                std::string socket_path = "")
      : answer_(std::move(answer)), endless_(endless) {
    if (socket_path.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      port_ = testing::BindLoopback(fd_);
      EXPECT_NE(port_, 0);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // copy() writes no terminator; the last byte, left zero by the initialization above, serves
      // as one.
      socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      // A socket file left by an earlier run would make bind fail. Having none to remove is
      // normal, so the result is ignored.
      unlink(socket_path.c_str());
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(listen(fd_, 4), 0);
    // Started here and not in the initializer list: Serve uses connected_, written_ and request_,
    // which are declared after thread_ and so initialized after it.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    // On Linux this wakes a thread still waiting for a client, so the join need not last the full
    // poll time. The descriptor is closed only after the join, or its number could be reused while
    // Serve still holds it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  bool connected() const { return connected_; }
  // What the client sent; valid once the answer has been read.
  std::string request() const { return request_; }
  size_t body_bytes_written() const { return written_; }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    // Without a limit, a test whose client never connects would depend on the destructor alone to
    // end the thread.
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    connected_ = true;
    char buf[4096];
    std::string got;
    while (true) {
      // The whole text is examined again after every read, since header and body may arrive split
      // at any byte.
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = got.substr(0, end);
        size_t have = got.size() - end - 4;
        size_t cl = head.find("Content-Length: ");
        if (head.find("chunked") != std::string::npos) {
          // A chunked body ends with a chunk of size 0. Some body must be there too: a header
          // whose last line ends in a 0, as "X: 10" does, closes with the same five characters.
          if (got.ends_with("0\r\n\r\n") && have > 0) break;
        } else if (cl != std::string::npos) {
          // 16 is the length of "Content-Length: ", and strtoul stops at the line's end. For
          // "Content-Length: 5" the loop goes on until 5 bytes follow the blank line.
          if (have >= std::strtoul(head.c_str() + cl + 16, nullptr, 10)) break;
        } else {
          break;
        }
      }
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    // Stored before the answer goes out, so a client that has the answer finds the request
    // complete.
    request_ = got;
    if (answer_.empty()) {  // silent: hold the connection until it is closed
      while (read(c, buf, sizeof buf) > 0) {
      }
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the whole test process.
    send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    std::string chunk(65536, 'x');
    // Ends only when send fails, that is once the client has closed: it shows that the client, not
    // the peer, ended the transfer.
    while (endless_) {
      ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written_ += n;
    }
    close(c);
  }

  std::string answer_;
  bool endless_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the serving thread writes these while the test's thread may read them.
  std::atomic<bool> connected_ = false;
  std::atomic<size_t> written_ = 0;
  std::string request_;
};

Request Get(int port, std::string path) {
  Request r;
  r.address.scheme = "http";
  r.address.host = "127.0.0.1";
  r.address.port = std::to_string(port);
  r.address.path = std::move(path);
  return r;
}

// Serves as an on_headers hook: a failure here makes the client's header callback end the
// transfer, and Send hands the same error back in body_error.
Status OnlyJpeg(const Response& r) {
  if (r.code != 200)
    return Fail("unexpected status code: " + std::to_string(r.code));
  auto types = r.Values("content-type");
  if (types.empty() || types[0] != "image/jpeg") return Fail("not a jpeg");
  return OkStatus();
}

// Neither answer declares a length and the peer never stops sending, so only the hook can end the
// transfer this early. A refusal still gives a Response, not a failed Result: the caller can look
// at the status and headers.
TEST(CurlClient, ARefusedAnswerIsNotRead) {
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
       "boundary=b\r\n\r\n",
       "not a jpeg"},
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n",
       "unexpected status code: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Peer peer(c.answer, /*endless=*/true);
    Request request = Get(peer.port(), "/snap.jpg");
    request.on_headers = OnlyJpeg;
    auto ctx = Context::New();
    auto start = steady_clock::now();
    auto r = NewCurlClient()->Send(*ctx, request);
    auto took = steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body_end, Response::BodyEnd::kRefused);
    EXPECT_EQ(r->body_error->message(), c.error);
    EXPECT_TRUE(r->body.empty());
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST(CurlClient, BodyLimitAndHookEndTheTransfer) {
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
  {
    Peer peer(ok, /*endless=*/true);
    Request request = Get(peer.port(), "/");
    // The limit is checked before a piece is stored, so the body never passes it. If pieces came
    // as 16384 bytes, six would fit (98304) and the seventh, making 114688, would end the
    // transfer.
    request.body_limit = 100000;
    auto ctx = Context::New();
    auto r = NewCurlClient()->Send(*ctx, request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body_end, Response::BodyEnd::kOverLimit);
    EXPECT_EQ(r->body_error->message(),
              "response body exceeds the limit of 100000 bytes");
    EXPECT_LE(r->body.size(), 100000u);
  }
  {
    Peer peer(ok, /*endless=*/true);
    Request request = Get(peer.port(), "/");
    size_t asked = 0;
    // Asked before a piece is stored, so `asked` includes the piece it refuses while the body does
    // not. That is why the body stays within 200000 although `asked` has passed it.
    request.on_body = [&asked](size_t n) -> Status {
      asked += n;
      if (asked > 200000) return Fail("memory budget spent");
      return OkStatus();
    };
    auto ctx = Context::New();
    auto r = NewCurlClient()->Send(*ctx, request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body_end, Response::BodyEnd::kBroken);
    EXPECT_EQ(r->body_error->message(), "memory budget spent");
    EXPECT_LE(r->body.size(), 200000u);
  }
}

TEST(CurlClient, AHeaderLineAboveTheLibrarysLimitIsNamed) {
  struct Case {
    size_t line;       // bytes of the padding header's value
    std::string want;  // the failure; "" for success
  };
  // libcurl takes at most 100 KiB (102400 bytes) for one header line. 99 * 1024 is 101376, which
  // leaves room for the name and line end; 101 * 1024 is 103424, too long by itself.
  const Case cases[] = {
      {99 * 1024, ""},
      {101 * 1024, std::string(kHeadersTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Peer peer("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(c.line, 'p') +
              "\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n"
              "JPEG");
    auto ctx = Context::New();
    auto r = NewCurlClient()->Send(*ctx, Get(peer.port(), "/"));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The full length shows that the long line reached the header callback in one call and was
      // not cut. The name is looked up in another case than it was sent in.
      EXPECT_EQ(r->Values("x-padding").at(0).size(), c.line);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// A caller that counts the body's memory (the cameras' budget) reckons
// the buffer's size from the pieces it is asked about: the buffer must be
// exactly that size, whatever the sizes of the pieces, and never pass
// the limit.
TEST(CurlClient, TheBodyGrowsAsBodyCapacitySays) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n",
            /*endless=*/true);
  Request request = Get(peer.port(), "/");
  request.body_limit = 3000000;
  size_t received = 0;
  size_t reckoned = 0;
  int growths = 0;
  // Repeats the client's own steps: grow only when the piece does not fit, and from the previous
  // capacity. With pieces of 16384 bytes the sizes would be 16384, 32768 and so on to 2097152,
  // then 3000000 in place of 4194304.
  request.on_body = [&](size_t n) -> Status {
    if (received + n > reckoned) {
      reckoned = BodyCapacity(reckoned, received + n, request.body_limit);
      ++growths;
    }
    received += n;
    return OkStatus();
  };
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body_end, Response::BodyEnd::kOverLimit);
  // Guards against a run with too few growths to say anything about the doubling.
  EXPECT_GT(growths, 5);
  // Holds even though the last piece went over the limit: the client checks the limit before it
  // calls the hook, so that piece was never counted.
  EXPECT_EQ(r->body.size(), received);
  // Relies on vector::reserve allocating exactly what it is asked for.
  EXPECT_EQ(r->body.capacity(), reckoned);
  EXPECT_LE(r->body.capacity(), request.body_limit);
}

TEST(HttpBodyCapacity, DoublesUpToTheLimit) {
  // Doubling nothing gives nothing, so the first size is what is needed.
  EXPECT_EQ(BodyCapacity(0, 100, 1000), 100u);
  EXPECT_EQ(BodyCapacity(100, 101, 1000), 200u);
  // Twice 100 is 200, still short of 350: the need decides.
  EXPECT_EQ(BodyCapacity(100, 350, 1000), 350u);
  // Twice 600 would be 1200; the limit cuts it to 1000.
  EXPECT_EQ(BodyCapacity(600, 601, 1000), 1000u);
  // The need wins even over the limit, so the result always holds the bytes asked for here. The
  // client turns away such a piece before it gets this far.
  EXPECT_EQ(BodyCapacity(1000, 1001, 1000), 1001u);
}

TEST(CurlClient, PostsThePiecesWithCredentials) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Request request = Get(peer.port(), "/ipp/print");
  request.method = "POST";
  request.address.query = "a=b";
  request.headers = {"Content-Type: application/ipp"};
  std::string first = "IPP-", second = "document";
  request.body = {std::span<const char>(first), std::span<const char>(second)};
  // Chunked means the size given to libcurl is -1, unknown, so no Content-Length is sent even
  // though the pieces' sizes are known.
  request.chunked = true;
  request.basic_user = "u";
  request.basic_password = "p";
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "ok");
  std::string sent = peer.request();
  EXPECT_TRUE(sent.starts_with("POST /ipp/print?a=b HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  // The base64 form of "u:p", the user and password set above.
  EXPECT_NE(sent.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nContent-Type: application/ipp\r\n"),
            std::string::npos);
  // Each piece arrives whole, in order.
  EXPECT_LT(sent.find("IPP-"), sent.find("document"));
  // Not asked to wait for "100 Continue", which a peer may never send.
  EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent;
}

TEST(CurlClient, AnEmptyPieceSendsNothing) {
  // A request without a document: its piece is an empty span, whose data
  // pointer is null.
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Request request = Get(peer.port(), "/ipp/print");
  request.method = "POST";
  std::string first = "IPP-request";
  // Empty pieces at both ends check that the read callback steps over them within one call. Were
  // it to return 0 for the first, libcurl would take that as the end of the body and send nothing.
  request.body = {std::span<const char>(), std::span<const char>(first),
                  std::span<const char>()};
  request.chunked = true;
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  std::string sent = peer.request();
  // One chunk: "b" is 11 in hexadecimal, the length of "IPP-request", and the chunk of size 0 ends
  // the body.
  EXPECT_TRUE(sent.ends_with("\r\n\r\nb\r\nIPP-request\r\n0\r\n\r\n")) << sent;
}

// A label of 64 bytes is too long for DNS: the system's resolver fails on
// such a name without sending anything anywhere.
const std::string kUnresolvable = std::string(64, 'p') + ".local.";

TEST(CurlClient, TheFallbackResolvesWhatTheSystemCannot) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Request request = Get(peer.port(), "/ipp/print");
  request.address.host = kUnresolvable;
  request.method = "POST";
  std::string first = "IPP-", second = "document";
  request.body = {std::span<const char>(first), std::span<const char>(second)};
  request.chunked = true;
  std::vector<std::string> asked;
  // Only the last entry may reach libcurl's list. Text with a colon must be hexadecimal digits and
  // colons alone, which fails on the ".", "," , "%" and brackets here; the others have three
  // parts, five parts, or a part above 255.
  request.resolve_fallback = [&](Context&, const std::string& host) {
    asked.push_back(host);
    // What cannot be an address is passed over.
    return std::vector<HostAddress>{
        {"127.0.0.1:1"}, {"127.0.0.1,::1"}, {"1.2.3"}, {"1.2.3.4.5"},
        {"1.2.3.256"},   {"fe80::1%eth0"},  {"[::1]"}, {"127.0.0.1"}};
  };
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "ok");
  // Asked once, with the final dot kept. The client registers the addresses for the name both with
  // and without that dot.
  EXPECT_EQ(asked, std::vector<std::string>{kUnresolvable});
  std::string sent = peer.request();
  // The name stays the printer's; the whole body went out once.
  EXPECT_NE(sent.find("\r\nHost: " + kUnresolvable + ":" +
                      std::to_string(peer.port()) + "\r\n"),
            std::string::npos)
      << sent;
  EXPECT_LT(sent.find("IPP-"), sent.find("document"));
  // No second copy of the first piece: the retry starts reading the body from its beginning, and
  // the failed attempt had sent nothing.
  EXPECT_EQ(sent.find("IPP-", sent.find("IPP-") + 1), std::string::npos);
}

TEST(CurlClient, WithoutFallbackAddressesTheResolverErrorStands) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Request request = Get(peer.port(), "/");
  request.address.host = kUnresolvable;
  auto ctx = Context::New();
  // The error without any fallback, against which the second run is compared.
  auto plain = NewCurlClient()->Send(*ctx, request);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "Could not resolve host: " + kUnresolvable);
  int calls = 0;
  request.resolve_fallback = [&](Context&, const std::string&) {
    ++calls;
    // An entry that is no address leaves the list empty, so no second transfer is made and the
    // first error is kept.
    return std::vector<HostAddress>{{"no address"}};
  };
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), plain.error().message());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(peer.connected());

  // A name the system resolves never asks the fallback.
  Peer local("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Request ok = Get(local.port(), "/");
  ok.address.host = "localhost";
  // The copied hook still counts in the same `calls`, so the count staying at 1 proves it was not
  // asked again.
  ok.resolve_fallback = request.resolve_fallback;
  auto got = NewCurlClient()->Send(*ctx, ok);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls, 1);
}

TEST(CurlClient, AnAddressWithoutAHostGoesNowhere) {
  // The path names a listening peer: a client that took the first path
  // segment for the host would reach it.
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto address =
      ParseAddress("http:///127.0.0.1:" + std::to_string(peer.port()) + "/x");
  // Parsing accepts the address with an empty host; it is Send that refuses it, before libcurl
  // sees anything.
  ASSERT_TRUE(address);
  Request request;
  request.address = *address;
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no host in address");
  EXPECT_FALSE(peer.connected());
}

TEST(CurlClient, UnixSocketPeerAndDeclaredLength) {
  std::string path = ::testing::TempDir() + "/http-client-test.sock";
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, path);
  Request request;
  request.method = "POST";
  request.address.scheme = "http";
  // The host only fills the URL and the Host header; the connection goes to the socket file.
  request.address.host = "localhost";
  request.address.path = "/";
  request.address.unix_socket = path;
  std::string body = "12345";
  request.body = {std::span<const char>(body)};
  auto ctx = Context::New();
  // The client is a temporary that is gone after this statement. The session lives on because it
  // owns its libcurl handle and keeps no reference to the client.
  auto session = NewCurlClient()->NewSession();
  ASSERT_TRUE(session);
  auto r = (*session)->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "abc");
  EXPECT_NE(peer.request().find("\r\nContent-Length: 5\r\n"),
            std::string::npos);
  EXPECT_TRUE(peer.request().ends_with("\r\n\r\n12345"));
  // Closing a Unix socket does not remove its file.
  unlink(path.c_str());
}

TEST(CurlClient, ConnectionRefusedTellsTheSystemsErrorNumber) {
  int port;
  {
    // Taken and given up again: after this block nothing listens on the port, so a connection to
    // it is refused at once.
    Peer peer("");
    port = peer.port();
  }
  // A session is kept here because the error number is read from it after Send.
  auto session = NewCurlClient()->NewSession();
  ASSERT_TRUE(session);
  auto ctx = Context::New();
  auto r = (*session)->Send(*ctx, Get(port, "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ((*session)->ConnectErrno(), ECONNREFUSED);
}

TEST(CurlClient, TheDeadlineEndsASilentPeer) {
  Peer peer("");
  Request request = Get(peer.port(), "/");
  request.method = "POST";
  std::string body = "x";
  request.body = {std::span<const char>(body)};
  // A point in time, not a duration: the client turns what is left of it, rounded up to whole
  // milliseconds, into libcurl's time limit. The peer never answers, so it will not end the
  // exchange by itself.
  request.deadline = steady_clock::now() + std::chrono::milliseconds(300);
  auto ctx = Context::New();
  auto start = steady_clock::now();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_FALSE(r);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.error().message().starts_with("Operation timed out"))
      << r.error().message();
}

// A peer on loopback that runs `serve` on the one connection it accepts.
class ScriptedPeer {
 public:
  // With a null `serve` there is no thread and nobody accepts: connections stay in the listen
  // queue, whose length `backlog` sets.
  explicit ScriptedPeer(std::function<void(int)> serve, int backlog = 4)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    port_ = testing::BindLoopback(fd_);
    EXPECT_NE(port_, 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Recorded before the script runs, so the destructor can wake a script blocked on the
        // connection. The connection is not closed when the script returns: the client then sees
        // silence, not an end of data, until the peer is destroyed.
        conn_ = c;
        serve(c);
      });
    }
  }
  // Ends the connection too, waking a peer that waits on it.
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    // There is no thread to join when no script was given. Both descriptors are closed only after
    // it has ended.
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<int> conn_ = -1;
  std::thread thread_;
};

// Reads until the client closes the connection.
void DrainUntilClosed(int c) {
  char buf[65536];
  while (read(c, buf, sizeof buf) > 0) {
  }
}

// Reads up to and including the end of the request's header.
void ReadHeader(int c) {
  // Read one byte at a time so that nothing of the body is taken: how much of it is read is for
  // the script to decide.
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n") && read(c, &ch, 1) == 1) got += ch;
}

void Write(int c, std::string_view text) {
  (void)send(c, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(CurlClient, TheStallLimitEndsAPeerThatStopsMoving) {
  struct Case {
    const char* label;
    std::function<void(int)> serve;
    bool want_response;  // headers came: the body broke off
  };
  const Case cases[] = {
      {"silent", DrainUntilClosed, false},
      {"100 Continue, then nothing",
       [](int c) {
         // An interim answer does not count as headers received, so the stall is reported as a
         // failed Send and not as a broken body.
         ReadHeader(c);
         Write(c, "HTTP/1.1 100 Continue\r\n\r\n");
         DrainUntilClosed(c);
       },
       false},
      {"stops reading the body",
       [](int c) {
         ReadHeader(c);
         // No events are asked for, so poll returns early only on an error or hang-up, which it
         // reports regardless; the destructor's shutdown causes one.
         pollfd p{c, 0, 0};
         (void)poll(&p, 1, 10000);  // until the end of the test
       },
       false},
      {"header cut short",
       [](int c) {
         ReadHeader(c);
         // libcurl passes on complete header lines only, and the blank line never comes: although
         // the status 200 is known, Send fails.
         Write(c, "HTTP/1.1 200 OK\r\nContent-");
         DrainUntilClosed(c);
       },
       false},
      {"body cut short",
       [](int c) {
         ReadHeader(c);
         // 3 of the 100 declared bytes arrive. The headers are complete, so the caller gets a
         // Response marked as broken.
         Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         DrainUntilClosed(c);
       },
       true},
  };
  // More than the system's buffers take while nobody reads.
  std::string document(32 << 20, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(c.serve);
    Request request = Get(peer.port(), "/ipp/print");
    request.method = "POST";
    request.body = {std::span<const char>(document)};
    request.chunked = true;
    request.stall_limit = std::chrono::milliseconds(300);
    auto ctx = Context::New();
    auto start = steady_clock::now();
    auto r = NewCurlClient()->Send(*ctx, request);
    auto took = steady_clock::now() - start;
    // Cannot come out shorter: the client measures the silence from a moment after `start`, and on
    // the same clock.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // The limit is only looked at when libcurl calls its progress function, which may be as seldom
    // as about once a second while nothing moves.
    EXPECT_LT(took, std::chrono::seconds(3));
    std::string error;
    if (c.want_response) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body_end, Response::BodyEnd::kBroken);
      ASSERT_TRUE(r->body_error);
      error = r->body_error->message();
    } else {
      ASSERT_FALSE(r);
      error = r.error().message();
    }
    // 300 is not a whole number of seconds, so the text is in milliseconds; a limit of 2000 would
    // read "2 s".
    EXPECT_EQ(error, "nothing sent or received for 300 ms");
  }
}

TEST(CurlClient, APeerThatKeepsAnsweringIsNeverCutOff) {
  // Ten bytes a tenth of a second apart: a second in all, with nothing
  // moving for longer than the limit at any time.
  ScriptedPeer peer([](int c) {
    ReadHeader(c);
    Write(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (char digit = '0'; digit <= '9'; ++digit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Write(c, std::string_view(&digit, 1));
    }
    DrainUntilClosed(c);
  });
  Request request = Get(peer.port(), "/");
  // Every byte received starts the count anew, so the limit bounds a single pause and not the
  // whole transfer, which lasts over three times as long.
  request.stall_limit = std::chrono::milliseconds(300);
  auto ctx = Context::New();
  auto r = NewCurlClient()->Send(*ctx, request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "0123456789");
}

TEST(CurlClient, TheConnectLimitEndsAConnectThatGetsNoAnswer) {
  // A listener whose queue is full drops further connection requests, as
  // a host that is not there gives no answer.
  ScriptedPeer peer(nullptr, 0);
  std::vector<int> queued;
  // On Linux a backlog of 0 still lets one connection wait: the first fills the queue and the
  // second makes sure of it. They are non-blocking, as a connect left unanswered would otherwise
  // hold up the test itself.
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(peer.port());
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  // Gives the connections above time to take their place in the queue before the client tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Request request = Get(peer.port(), "/");
  request.connect_limit = std::chrono::milliseconds(300);
  auto ctx = Context::New();
  auto start = steady_clock::now();
  auto r = NewCurlClient()->Send(*ctx, request);
  auto took = steady_clock::now() - start;
  // Closed before the assertion, which leaves the function when it fails.
  for (int fd : queued) close(fd);
  ASSERT_FALSE(r);
  // The library's clock may end the limit a hair before this one says.
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Matches the time that libcurl's message gives, such as "after 300 ms" or "after 301 ms",
  // without fixing the last digits.
  EXPECT_NE(r.error().message().find("after 3"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace brantel::http
