// TCP client connections on Linux: non-blocking BSD sockets, every wait
// done by poll().
#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "platform/context_wait.h"
#include "platform/context_wake_posix.h"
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
  // Built by appending: GCC 12 warns falsely (-Wrestrict) about the
  // memcpy of `"[" + std::string(...)`.
  std::string text;
  if (addr->sa_family == AF_INET6) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(serv);
}

// An errno value that stands for "the context ended".
constexpr int kContextEnded = -1;

// Connects the non-blocking socket `fd` while `ctx` lasts. Returns 0, an
// errno value or kContextEnded.
int Connect(int fd, const sockaddr* addr, socklen_t len, Context& ctx) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  ContextWake wake(ctx);
  int ready = wake.Wait(fd, POLLOUT);
  if (ready < 0) return errno;
  if (ready == 0) return kContextEnded;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
    return errno;
  }
  return err;
}

// What getaddrinfo() gave.
struct Lookup {
  int rc = 0;
  int err = 0;  // errno, for EAI_SYSTEM
  addrinfo* found = nullptr;
};

Lookup GetAddrInfo(const std::string& name, const std::string& port,
                   int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  Lookup lookup;
  lookup.rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &lookup.found);
  lookup.err = errno;
  return lookup;
}

// Resolves `name` while `ctx` lasts. An address literal is read at once; a
// name goes to the system's resolver, which cannot be cancelled, on a
// thread of its own. Returns nothing when `ctx` ended first.
std::optional<Lookup> Resolve(const std::string& name, const std::string& port,
                              Context& ctx) {
  Lookup numeric = GetAddrInfo(name, port, AI_NUMERICHOST);
  if (numeric.rc == 0) return numeric;
  return CallWhileContextLasts<Lookup>(
      ctx, [name, port] { return GetAddrInfo(name, port, 0); },
      [](Lookup& late) {
        if (late.rc == 0) ::freeaddrinfo(late.found);
      });
}

class PosixTcpConnection : public TcpConnection {
 public:
  PosixTcpConnection(int fd, std::string local, std::string remote)
      : fd_(fd), endpoints_(local + "->" + remote) {}
  ~PosixTcpConnection() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    if (fd_ < 0)
      return Fail(OpError("write", "use of closed network connection"));
    std::optional<ContextWake> wake;
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(OpError("write", ErrnoText(errno)));
      }
      // The peer reads no more than it has room for: wait for room.
      if (!wake) wake.emplace(ctx);
      int ready = wake->Wait(fd_, POLLOUT);
      if (ready < 0) return Fail(OpError("write", ErrnoText(errno)));
      if (ready == 0) return Fail(OpError("write", CauseText(ctx)));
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

  Status CloseWrite() override {
    if (fd_ < 0) {
      return Fail(OpError("shutdown", "use of closed network connection"));
    }
    if (::shutdown(fd_, SHUT_WR) != 0) {
      return Fail(OpError("shutdown", ErrnoText(errno)));
    }
    return OkStatus();
  }

  Result<std::optional<size_t>> Unacknowledged() override {
    if (fd_ < 0) {
      return Fail(OpError("write", "use of closed network connection"));
    }
    // A reset empties the send queue; only the pending error tells it
    // from a queue the peer acknowledged.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(OpError("write", ErrnoText(err)));
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
      return Fail(OpError("write", ErrnoText(errno)));
    }
    return std::optional<size_t>(static_cast<size_t>(std::max(queued, 0)));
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
                                               uint16_t port, Context& ctx) {
  std::string name = tcp_text::LookupName(host);
  // The resolver would read the name only up to a NUL.
  if (name.find('\0') != std::string::npos) {
    return Fail("dial tcp: lookup " + name + ": " + ::gai_strerror(EAI_NONAME));
  }
  std::optional<Lookup> lookup = Resolve(name, std::to_string(port), ctx);
  if (!lookup) return Fail("dial tcp: lookup " + name + ": " + CauseText(ctx));
  if (lookup->rc != 0) {
    std::string text = lookup->rc == EAI_SYSTEM ? ErrnoText(lookup->err)
                                                : ::gai_strerror(lookup->rc);
    return Fail("dial tcp: lookup " + name + ": " + text);
  }
  addrinfo* found = lookup->found;

  // Every address in turn, as the resolver orders them.
  std::string tried;
  int last_err = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tried = AddressText(ai->ai_addr, ai->ai_addrlen);
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    last_err = Connect(fd, ai->ai_addr, ai->ai_addrlen, ctx);
    if (last_err == 0) break;
    ::close(fd);
    fd = -1;
    if (last_err == kContextEnded) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::string text =
        last_err == kContextEnded ? CauseText(ctx) : ErrnoText(last_err);
    return Fail("dial tcp " + tried + ": connect: " + text);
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

void SetSendBuffer(intptr_t handle, int bytes) {
  (void)::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_SNDBUF, &bytes,
                     sizeof bytes);
}

}  // namespace brantel::platform
