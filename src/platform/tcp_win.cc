// TCP client connections on Windows: non-blocking Winsock sockets, reads
// timed with WSAPoll; connects and writes wait with select() in short
// slices, looking at the context between them.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context_wait.h"
#include "platform/tcp.h"
#include "platform/tcp_text.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

std::string SystemText(int err) {
  return Win32Error("", static_cast<uint32_t>(err)).message().substr(2);
}

// "1.2.3.4:80" or "[::1]:80".
std::string AddressText(const sockaddr* addr, socklen_t len) {
  wchar_t host[NI_MAXHOST] = L"";
  wchar_t serv[NI_MAXSERV] = L"";
  if (GetNameInfoW(addr, len, host, NI_MAXHOST, serv, NI_MAXSERV,
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string h = FromWide(host), s = FromWide(serv);
  if (addr->sa_family == AF_INET6) return "[" + h + "]:" + s;
  return h + ":" + s;
}

// How long one select() waits before the context is looked at again.
constexpr long kSliceMicros = 20'000;

// Waits until `sock` can be written to (or, when `connecting`, until its
// connect has ended) or `ctx` ends. Returns 1 when ready, 0 when `ctx`
// ended, SOCKET_ERROR on failure.
int WaitWritable(SOCKET sock, Context& ctx, bool connecting) {
  for (;;) {
    if (ctx.Done()) return 0;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    if (connecting) FD_SET(sock, &failed);
    timeval slice{0, kSliceMicros};
    int ready =
        select(0, nullptr, &writable, connecting ? &failed : nullptr, &slice);
    if (ready == SOCKET_ERROR) return SOCKET_ERROR;
    if (ready > 0) return 1;
  }
}

// An error code that stands for "the context ended".
constexpr int kContextEnded = -1;

// Connects the non-blocking `sock` while `ctx` lasts. Returns 0, a
// Winsock error code or kContextEnded.
int Connect(SOCKET sock, const sockaddr* addr, int len, Context& ctx) {
  if (connect(sock, addr, len) == 0) return 0;
  int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return err;
  int ready = WaitWritable(sock, ctx, true);
  if (ready == SOCKET_ERROR) return WSAGetLastError();
  if (ready == 0) return kContextEnded;
  int so_error = 0;
  int so_len = sizeof so_error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                 &so_len) != 0) {
    return WSAGetLastError();
  }
  return so_error;
}

// What GetAddrInfoW gave.
struct Lookup {
  int rc = 0;
  ADDRINFOW* found = nullptr;
};

Lookup GetAddrInfo(const std::wstring& name, const std::wstring& port,
                   int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  Lookup lookup;
  lookup.rc = GetAddrInfoW(name.c_str(), port.c_str(), &hints, &lookup.found);
  return lookup;
}

// Resolves `name` while `ctx` lasts. An address literal is read at once; a
// name goes to the system's resolver, which is not cancelled, on a thread
// of its own. Returns nothing when `ctx` ended first.
std::optional<Lookup> Resolve(const std::wstring& name,
                              const std::wstring& port, Context& ctx) {
  Lookup numeric = GetAddrInfo(name, port, AI_NUMERICHOST);
  if (numeric.rc == 0) return numeric;
  return CallWhileContextLasts<Lookup>(
      ctx, [name, port] { return GetAddrInfo(name, port, 0); },
      [](Lookup& late) {
        if (late.rc == 0) FreeAddrInfoW(late.found);
      });
}

class WinTcpConnection : public TcpConnection {
 public:
  WinTcpConnection(SOCKET sock, std::string local, std::string remote)
      : sock_(sock), endpoints_(local + "->" + remote) {}
  ~WinTcpConnection() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    if (sock_ == INVALID_SOCKET) {
      return Fail(OpError("write", "use of closed network connection"));
    }
    size_t done = 0;
    while (done < data.size()) {
      int size =
          static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
      int n = send(sock_, reinterpret_cast<const char*>(data.data() + done),
                   size, 0);
      if (n != SOCKET_ERROR) {
        done += static_cast<size_t>(n);
        continue;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(OpError("write", SystemText(err)));
      // The peer reads no more than it has room for: wait for room.
      int ready = WaitWritable(sock_, ctx, false);
      if (ready == SOCKET_ERROR) {
        return Fail(OpError("write", SystemText(WSAGetLastError())));
      }
      if (ready == 0) return Fail(OpError("write", CauseText(ctx)));
    }
    return done;
  }

  Result<size_t> Read(std::span<uint8_t> buf,
                      std::chrono::steady_clock::time_point deadline) override {
    if (sock_ == INVALID_SOCKET) {
      return Fail(OpError("read", "use of closed network connection"));
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(Error(OpError("read", "i/o timeout").message(),
                          Error::Kind::kTimeout));
      }
      WSAPOLLFD p{};
      p.fd = sock_;
      p.events = POLLRDNORM;
      int ready = WSAPoll(
          &p, 1, static_cast<INT>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready == SOCKET_ERROR) {
        return Fail(OpError("read", SystemText(WSAGetLastError())));
      }
      if (ready == 0) continue;
      int size = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
      int n = recv(sock_, reinterpret_cast<char*>(buf.data()), size, 0);
      if (n > 0 || (n == 0 && buf.empty())) return static_cast<size_t>(n);
      if (n == 0) return Fail("EOF");
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK && err != WSAEINTR) {
        return Fail(OpError("read", SystemText(err)));
      }
    }
  }

  Status CloseWrite() override {
    if (sock_ == INVALID_SOCKET) {
      return Fail(OpError("shutdown", "use of closed network connection"));
    }
    if (shutdown(sock_, SD_SEND) != 0) {
      return Fail(OpError("shutdown", SystemText(WSAGetLastError())));
    }
    return OkStatus();
  }

  // Winsock has no count of the bytes in flight that works everywhere
  // (SIO_TCP_INFO is missing from older systems and from Wine); only a
  // reset is told.
  Result<std::optional<size_t>> Unacknowledged() override {
    if (sock_ == INVALID_SOCKET) {
      return Fail(OpError("write", "use of closed network connection"));
    }
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                   &len) != 0) {
      err = WSAGetLastError();
    }
    if (err != 0) return Fail(OpError("write", SystemText(err)));
    return std::optional<size_t>();
  }

  void Close() override {
    if (sock_ == INVALID_SOCKET) return;
    closesocket(sock_);
    sock_ = INVALID_SOCKET;
  }

 private:
  Error OpError(std::string_view op, std::string_view text) const {
    return tcp_text::OpError(op, endpoints_, text);
  }

  SOCKET sock_;
  std::string endpoints_;
};

}  // namespace

Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view host,
                                               uint16_t port, Context& ctx) {
  std::string name = tcp_text::LookupName(host);
  if (int err = StartWinsock(); err != 0) {
    return Fail("dial tcp: " + SystemText(err));
  }
  // The resolver would read the name only up to a NUL.
  if (name.find('\0') != std::string::npos) {
    return Fail("dial tcp: lookup " + name + ": " +
                SystemText(WSAHOST_NOT_FOUND));
  }
  std::optional<Lookup> lookup =
      Resolve(ToWide(name), std::to_wstring(port), ctx);
  if (!lookup) return Fail("dial tcp: lookup " + name + ": " + CauseText(ctx));
  if (lookup->rc != 0) {
    return Fail("dial tcp: lookup " + name + ": " + SystemText(lookup->rc));
  }
  ADDRINFOW* found = lookup->found;

  // Every address in turn, as the resolver orders them.
  std::string tried;
  int last_err = 0;
  SOCKET sock = INVALID_SOCKET;
  for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    tried = AddressText(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock == INVALID_SOCKET) {
      last_err = WSAGetLastError();
      continue;
    }
    // Child processes (the printing program) must not inherit it.
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT,
                         0);
    u_long non_blocking = 1;
    if (ioctlsocket(sock, FIONBIO, &non_blocking) != 0) {
      last_err = WSAGetLastError();
    } else {
      last_err =
          Connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen), ctx);
    }
    if (last_err == 0) break;
    closesocket(sock);
    sock = INVALID_SOCKET;
    if (last_err == kContextEnded) break;
  }
  FreeAddrInfoW(found);
  if (sock == INVALID_SOCKET) {
    std::string text =
        last_err == kContextEnded ? CauseText(ctx) : SystemText(last_err);
    return Fail("dial tcp " + tried + ": connect: " + text);
  }

  // Small writes (demand strings) go out at once.
  BOOL on = TRUE;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on);

  sockaddr_storage local{};
  int local_len = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len);
  return std::make_unique<WinTcpConnection>(
      sock,
      AddressText(reinterpret_cast<sockaddr*>(&local),
                  static_cast<socklen_t>(local_len)),
      tried);
}

void SetSendBuffer(intptr_t handle, int bytes) {
  (void)::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_SNDBUF,
                     reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

}  // namespace brantel::platform
