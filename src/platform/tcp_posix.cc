// TCP client connections on Linux: BSD sockets, reads timed with poll().
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/os_error.h"
#include "platform/tcp.h"
#include "platform/tcp_text.h"

namespace brantel::platform {
namespace {

std::string ErrnoText(int err) {
  return ErrnoError("", err).message().substr(2);
}

// "1.2.3.4:80" or "[::1]:80".
std::string AddressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

// Connects `fd`, finishing a connect that a signal interrupted. Returns 0
// or an errno value.
int Connect(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      return errno;
    }
    return err;
  }
}

class PosixTcpConnection : public TcpConnection {
 public:
  PosixTcpConnection(int fd, std::string local, std::string remote)
      : fd_(fd), endpoints_(local + "->" + remote) {}
  ~PosixTcpConnection() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (fd_ < 0)
      return Fail(OpError("write", "use of closed network connection"));
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
      ssize_t n =
          ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return Fail(OpError("write", ErrnoText(errno)));
      }
    }
    return done;
  }

  Result<size_t> Read(std::span<uint8_t> buf,
                      std::chrono::steady_clock::time_point deadline) override {
    if (fd_ < 0)
      return Fail(OpError("read", "use of closed network connection"));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(Error(OpError("read", "i/o timeout").message(),
                          Error::Kind::kTimeout));
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(
          &p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno != EINTR) {
        return Fail(OpError("read", ErrnoText(errno)));
      }
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0 || (n == 0 && buf.empty())) return static_cast<size_t>(n);
      if (n == 0) return Fail("EOF");
      if (errno != EINTR && errno != EAGAIN) {
        return Fail(OpError("read", ErrnoText(errno)));
      }
    }
  }

  void Close() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  Error OpError(std::string_view op, std::string_view text) const {
    return tcp_text::OpError(op, endpoints_, text);
  }

  int fd_;
  std::string endpoints_;
};

}  // namespace

Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view host,
                                               uint16_t port) {
  std::string name = tcp_text::LookupName(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc =
      ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail("dial tcp: lookup " + name + ": " + text);
  }

  // Every address in turn, as the resolver orders them.
  std::string tried;
  int last_err = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tried = AddressText(ai->ai_addr, ai->ai_addrlen);
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                  ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    last_err = Connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (last_err == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return Fail("dial tcp " + tried + ": connect: " + ErrnoText(last_err));
  }

  // Small writes (demand strings) go out at once.
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  return std::make_unique<PosixTcpConnection>(
      fd, AddressText(reinterpret_cast<sockaddr*>(&local), local_len), tried);
}

}  // namespace brantel::platform
