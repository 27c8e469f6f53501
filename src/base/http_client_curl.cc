// The HTTP client on libcurl: one easy handle per session, driven by
// curl::Easy under the run's context. The address reaches libcurl as a
// CURLU built part by part, never as a URL text.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/curl.h"
#include "base/http_client.h"

namespace brantel::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ReplaceAll(std::string* text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text->find(what); at != std::string::npos;
       at = text->find(what, at + 5)) {
    text->replace(at, what.size(), "xxxxx");
  }
}

// `error` with the address's password, as written and decoded, masked: a
// library text may quote any part of the address.
Error Scrubbed(Error error, const Address& address) {
  if (!address.password || address.password->empty()) return error;
  std::string text = error.message();
  ReplaceAll(&text, *address.password);
  ReplaceAll(&text, PercentDecoded(*address.password));
  return Error(std::move(text), error.kind());
}

// Whether `ip` is an IPv4 address in dotted decimal or an IPv6 address of
// hexadecimal groups and colons: nothing else may enter libcurl's list of
// addresses, whose syntax a "," or ":" would change.
bool IsAddressText(std::string_view ip) {
  if (ip.find(':') != std::string_view::npos) {
    return ip.size() >= 2 && ip.size() <= 39 &&
           ip.find_first_not_of("0123456789abcdefABCDEF:") ==
               std::string_view::npos;
  }
  int parts = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    while (digits < ip.size() && ip[digits] >= '0' && ip[digits] <= '9') {
      value = value * 10 + (ip[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ip.remove_prefix(digits);
    ++parts;
    if (parts < 4) {
      if (!ip.starts_with('.')) return false;
      ip.remove_prefix(1);
    }
  }
  return ip.empty();
}

Result<UrlHandle> ToCurlUrl(const Address& a) {
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  auto set = [&u](CURLUPart part, const std::string& value,
                  unsigned flags = 0) -> Status {
    if (CURLUcode rc = curl_url_set(u.get(), part, value.c_str(), flags)) {
      return Fail(curl_url_strerror(rc));
    }
    return OkStatus();
  };
  Status s = set(CURLUPART_SCHEME, a.scheme, CURLU_NON_SUPPORT_SCHEME);
  if (s && a.user) s = set(CURLUPART_USER, *a.user);
  if (s && a.password) s = set(CURLUPART_PASSWORD, *a.password);
  if (s) s = set(CURLUPART_HOST, a.host);
  if (s && !a.port.empty()) s = set(CURLUPART_PORT, a.port);
  if (s) s = set(CURLUPART_PATH, a.path.empty() ? "/" : a.path);
  if (s && a.query) s = set(CURLUPART_QUERY, *a.query);
  if (!s) return Fail(s.error());
  return u;
}

class CurlSession : public Session {
 public:
  explicit CurlSession(curl::Easy easy) : easy_(std::move(easy)) {}

  Result<Response> Send(Context& ctx, const Request& request) override;
  int ConnectErrno() const override { return connect_errno_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t n, void* self);
  static int OnSocket(void* self, curl_socket_t socket, curlsocktype purpose);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow,
                        curl_off_t ultotal, curl_off_t ulnow);

  Status Setup(const Request& request, CURLU* url, curl_slist* headers);
  // Asks the request's fallback for the addresses of its host and makes
  // the transfer again to them; nothing when it found none.
  std::optional<Status> RetryResolved(Context& ctx, const Request& request,
                                      CURLU* url, curl_slist* headers);
  void ResetTransfer();

  curl::Easy easy_;
  int connect_errno_ = 0;

  // The transfer under way.
  const Request* request_ = nullptr;
  Response response_;
  bool headers_done_ = false;
  std::optional<Error> refused_;
  std::optional<Error> stopped_;
  bool over_limit_ = false;
  bool out_of_memory_ = false;
  size_t piece_ = 0;   // the body piece being sent
  size_t offset_ = 0;  // and how much of it has gone
  // For the request's stall limit: the header bytes received, the bytes
  // that had moved either way at the last look, and when they last grew.
  size_t header_bytes_ = 0;
  curl_off_t moved_ = 0;
  std::chrono::steady_clock::time_point last_moved_;
  bool stalled_ = false;
};

// "30 s", or "250 ms" for a limit of no whole seconds.
std::string DurationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

size_t CurlSession::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlSession*>(p);
  std::string_view line(data, size * n);
  self->header_bytes_ += line.size();
  Response& r = self->response_;
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx): start over.
    r.headers.clear();
    r.body.clear();
    std::string_view status = TrimSpace(line);
    size_t blank = status.find(' ');
    r.status = blank == std::string_view::npos
                   ? std::string()
                   : std::string(TrimSpace(status.substr(blank + 1)));
    r.code = 0;
    for (char c : r.status.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      r.code = r.code * 10 + (c - '0');
    }
    self->headers_done_ = false;
    return line.size();
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    if (r.code >= 100 && r.code < 200) return line.size();  // interim
    self->headers_done_ = true;
    if (self->request_->on_headers) {
      if (Status s = self->request_->on_headers(r); !s) {
        self->refused_ = s.error();
        return 0;  // ends the transfer before any body
      }
    }
    return line.size();
  }
  auto& headers = r.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trimmed;  // an obsolete folded line
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(TrimSpace(line.substr(colon + 1))));
  return line.size();
}

size_t CurlSession::OnBody(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlSession*>(p);
  size_t bytes = size * n;
  auto& body = self->response_.body;
  if (bytes > self->request_->body_limit -
                  std::min(body.size(), self->request_->body_limit)) {
    self->over_limit_ = true;
    return 0;  // ends the transfer with a write error
  }
  if (self->request_->on_body) {
    if (Status s = self->request_->on_body(bytes); !s) {
      self->stopped_ = s.error();
      return 0;
    }
  }
  try {
    if (body.size() + bytes > body.capacity()) {
      body.reserve(BodyCapacity(body.capacity(), body.size() + bytes,
                                self->request_->body_limit));
    }
    body.insert(body.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    self->out_of_memory_ = true;
    return 0;
  }
  return bytes;
}

size_t CurlSession::OnRead(char* buffer, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlSession*>(p);
  const auto& pieces = self->request_->body;
  size_t room = size * n;
  size_t done = 0;
  while (done < room && self->piece_ < pieces.size()) {
    std::span<const char> piece = pieces[self->piece_];
    size_t take = std::min(room - done, piece.size() - self->offset_);
    // An empty piece may have no data at all: memcpy must not see it.
    if (take > 0)
      std::memcpy(buffer + done, piece.data() + self->offset_, take);
    done += take;
    self->offset_ += take;
    if (self->offset_ == piece.size()) {
      ++self->piece_;
      self->offset_ = 0;
    }
  }
  return done;
}

int CurlSession::OnSocket(void* p, curl_socket_t socket, curlsocktype) {
  auto* self = static_cast<CurlSession*>(p);
  self->request_->on_socket(static_cast<intptr_t>(socket));
  return CURL_SOCKOPT_OK;
}

int CurlSession::OnProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t,
                            curl_off_t ulnow) {
  auto* self = static_cast<CurlSession*>(p);
  // Body bytes received and request bytes written to the connection, and
  // the header bytes that libcurl leaves out of both.
  curl_off_t moved =
      dlnow + ulnow + static_cast<curl_off_t>(self->header_bytes_);
  auto now = std::chrono::steady_clock::now();
  if (moved != self->moved_) {
    self->moved_ = moved;
    self->last_moved_ = now;
    return 0;
  }
  if (now - self->last_moved_ >= self->request_->stall_limit) {
    self->stalled_ = true;
    return 1;  // ends the transfer
  }
  return 0;
}

Status CurlSession::Setup(const Request& request, CURLU* url,
                          curl_slist* headers) {
  CURL* h = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(h, CURLOPT_CURLU, url));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlSession::OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlSession::OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  if (request.method == "POST") {
    size_t total = 0;
    for (const auto& piece : request.body) total += piece.size();
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &CurlSession::OnRead));
    set(curl_easy_setopt(h, CURLOPT_READDATA, this));
    set(curl_easy_setopt(
        h, CURLOPT_POSTFIELDSIZE_LARGE,
        request.chunked ? curl_off_t{-1} : static_cast<curl_off_t>(total)));
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  if (request.basic_user && request.basic_password) {
    set(curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC));
    set(curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_user->c_str()));
    set(curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_password->c_str()));
  }
  const std::string& socket = request.address.unix_socket;
  set(curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH,
                       socket.empty() ? nullptr : socket.c_str()));
  long timeout_ms = 0;
  if (request.deadline) {
    // Rounded up: libcurl's limit never ends before the deadline, which
    // callers compare with the clock to tell a time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *request.deadline - std::chrono::steady_clock::now())
                    .count();
    // A limit beyond what a long holds (24 days where long has 32 bits)
    // is left to the context.
    if (left <= std::numeric_limits<long>::max()) {
      timeout_ms = static_cast<long>(std::max<int64_t>(left, 1));
    }
  }
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<int64_t>(request.connect_limit.count(), 0))));
  bool watch = request.stall_limit.count() > 0;
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, watch ? 0L : 1L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                       watch ? &CurlSession::OnProgress : nullptr));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this));
  set(curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION,
                       request.on_socket ? &CurlSession::OnSocket : nullptr));
  set(curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this));
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  return OkStatus();
}

void CurlSession::ResetTransfer() {
  response_ = Response();
  headers_done_ = false;
  refused_.reset();
  stopped_.reset();
  over_limit_ = false;
  out_of_memory_ = false;
  piece_ = 0;
  offset_ = 0;
  header_bytes_ = 0;
  moved_ = 0;
  last_moved_ = std::chrono::steady_clock::now();
  stalled_ = false;
}

std::optional<Status> CurlSession::RetryResolved(Context& ctx,
                                                 const Request& request,
                                                 CURLU* url,
                                                 curl_slist* headers) {
  const Address& a = request.address;
  if (!a.unix_socket.empty() || a.host.empty() || a.host.front() == '[') {
    return std::nullopt;
  }
  std::vector<HostAddress> found = request.resolve_fallback(ctx, a.host);
  std::string list;
  for (const HostAddress& address : found) {
    if (!IsAddressText(address.ip)) continue;
    if (!list.empty()) list += ',';
    bool v6 = address.ip.find(':') != std::string::npos;
    list += v6 ? "[" + address.ip + "]" : address.ip;
  }
  if (list.empty() || ctx.Done()) return std::nullopt;
  std::string port = !a.port.empty()       ? a.port
                     : a.scheme == "https" ? "443"
                                           : "80";
  // The name as the address gives it, and without a final dot, in case the
  // library looks either up.
  std::vector<std::string> names = {a.host};
  if (a.host.size() > 1 && a.host.back() == '.') {
    names.push_back(a.host.substr(0, a.host.size() - 1));
  }
  std::unique_ptr<curl_slist, SlistDeleter> entries;
  for (const std::string& name : names) {
    // "+": an entry that ages out like one the resolver found.
    std::string entry = "+" + name + ":" + port + ":" + list;
    curl_slist* next = curl_slist_append(entries.get(), entry.c_str());
    if (next == nullptr) return Fail("out of memory");
    entries.release();
    entries.reset(next);
  }
  ResetTransfer();
  CURL* h = easy_.get();
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_RESOLVE, entries.get())) {
    return Fail(curl_easy_strerror(rc));
  }
  Status s = Setup(request, url, headers);
  if (s) s = easy_.Perform(ctx);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  return s;
}

Result<Response> CurlSession::Send(Context& ctx, const Request& request) {
  connect_errno_ = 0;
  if (request.address.host.empty() && request.address.unix_socket.empty()) {
    return Fail("no host in address");
  }
  auto url = ToCurlUrl(request.address);
  if (!url) return Fail(Scrubbed(url.error(), request.address));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // "Expect:" with no value keeps libcurl from asking for 100 Continue
  // before a large or chunked body.
  std::vector<std::string> lines = request.headers;
  if (request.method == "POST") lines.push_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail("out of memory");
    headers.release();
    headers.reset(next);
  }

  request_ = &request;
  ResetTransfer();

  CURL* h = easy_.get();
  Status s = Setup(request, url->get(), headers.get());
  if (s) s = easy_.Perform(ctx);
  if (!s && easy_.code() == CURLE_COULDNT_RESOLVE_HOST &&
      request.resolve_fallback && !ctx.Done()) {
    // Nothing has been sent yet: the same request again, to the addresses
    // found, keeping the first failure for when there are none.
    if (auto again = RetryResolved(ctx, request, url->get(), headers.get())) {
      s = std::move(*again);
    }
  }
  // Nothing of this request stays on the handle for the next.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  request_ = nullptr;

  if (s) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response_.code = code;
    return std::move(response_);
  }
  if (refused_) {
    response_.body_end = Response::BodyEnd::kRefused;
    response_.body_error = std::move(refused_);
    return std::move(response_);
  }
  Error error = Scrubbed(s.error(), request.address);
  if (!headers_done_ && easy_.code() == CURLE_OUT_OF_MEMORY) {
    // The library's buffer for one header line is full: nothing else
    // allocates before the headers have ended.
    return Fail(std::string(kHeadersTooLarge));
  }
  if (stalled_ && !ctx.Done()) {
    error = Error("nothing sent or received for " +
                  DurationText(request.stall_limit));
  }
  if (!headers_done_ || response_.code == 0) {
    long os_errno = 0;
    if (easy_.code() == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) {
      connect_errno_ = static_cast<int>(os_errno);
    }
    return Fail(std::move(error));
  }
  response_.body_end = Response::BodyEnd::kBroken;
  if (over_limit_) {
    response_.body_end = Response::BodyEnd::kOverLimit;
    error = Error("response body exceeds the limit of " +
                  std::to_string(request.body_limit) + " bytes");
  } else if (stopped_) {
    error = std::move(*stopped_);
  } else if (out_of_memory_) {
    error = Error("not enough memory for the response body");
  }
  response_.body_error = std::move(error);
  return std::move(response_);
}

class CurlClient : public Client {
 public:
  Result<std::unique_ptr<Session>> NewSession() override {
    auto easy = curl::Easy::Create();
    if (!easy) return Fail(easy.error());
    return std::unique_ptr<Session>(
        std::make_unique<CurlSession>(std::move(*easy)));
  }
};

}  // namespace

std::unique_ptr<Client> NewCurlClient() {
  return std::make_unique<CurlClient>();
}

Client& DefaultClient() {
  static Client* client = NewCurlClient().release();
  return *client;
}

}  // namespace brantel::http
