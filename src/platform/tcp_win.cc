// TCP client connections on Windows: Winsock, reads timed with WSAPoll.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>

#include "platform/tcp.h"
#include "platform/tcp_text.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

std::string SystemText(int err) {
  return Win32Error("", static_cast<uint32_t>(err)).message().substr(2);
}

// Winsock is started once per process and left running until it exits.
int StartWinsock() {
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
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

class WinTcpConnection : public TcpConnection {
 public:
  WinTcpConnection(SOCKET sock, std::string local, std::string remote)
      : sock_(sock), endpoints_(local + "->" + remote) {}
  ~WinTcpConnection() override { Close(); }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (sock_ == INVALID_SOCKET) {
      return Fail(OpError("write", "use of closed network connection"));
    }
    size_t done = 0;
    while (done < data.size()) {
      int size =
          static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
      int n = send(sock_, reinterpret_cast<const char*>(data.data() + done),
                   size, 0);
      if (n == SOCKET_ERROR) {
        return Fail(OpError("write", SystemText(WSAGetLastError())));
      }
      done += static_cast<size_t>(n);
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
                                               uint16_t port) {
  std::string name = tcp_text::LookupName(host);
  if (int err = StartWinsock(); err != 0) {
    return Fail("dial tcp: " + SystemText(err));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  std::wstring wide_port = std::to_wstring(port);
  if (int rc =
          GetAddrInfoW(ToWide(name).c_str(), wide_port.c_str(), &hints, &found);
      rc != 0) {
    return Fail("dial tcp: lookup " + name + ": " + SystemText(rc));
  }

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
    if (connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      break;
    }
    last_err = WSAGetLastError();
    closesocket(sock);
    sock = INVALID_SOCKET;
  }
  FreeAddrInfoW(found);
  if (sock == INVALID_SOCKET) {
    return Fail("dial tcp " + tried + ": connect: " + SystemText(last_err));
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

}  // namespace brantel::platform
