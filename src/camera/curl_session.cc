#include "camera/curl_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include "base/curl.h"

namespace brantel::camera {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class CurlSession : public HttpSession {
 public:
  CurlSession(curl::Easy easy, std::unique_ptr<CURLU, UrlDeleter> url,
              std::string uri, Deadline deadline)
      : easy_(std::move(easy)),
        url_(std::move(url)),
        uri_(std::move(uri)),
        deadline_(deadline) {}

  Result<HttpResponse> Get(Context& ctx,
                           std::span<const std::string> headers) override;
  std::string RequestUri() const override { return uri_; }

  // Sets the handle up; the callbacks get this object's address.
  Status Setup();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  curl::Easy easy_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::string uri_;
  Deadline deadline_;

  // The response being received.
  HttpResponse response_;
  bool headers_done_ = false;
  bool over_limit_ = false;
  bool out_of_memory_ = false;
};

size_t CurlSession::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<CurlSession*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx): start over.
    self->response_.headers.clear();
    self->headers_done_ = false;
    return line.size();
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    self->headers_done_ = true;
    return line.size();
  }
  auto& headers = self->response_.headers;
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
  if (bytes > kBodyLimit - body.size()) {
    self->over_limit_ = true;
    return 0;  // ends the transfer with a write error
  }
  try {
    body.insert(body.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    self->out_of_memory_ = true;
    return 0;
  }
  return bytes;
}

Status CurlSession::Setup() {
  CURL* h = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(h, CURLOPT_CURLU, url_.get()));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlSession::OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlSession::OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  return OkStatus();
}

Result<HttpResponse> CurlSession::Get(Context& ctx,
                                      std::span<const std::string> headers) {
  CURL* h = easy_.get();
  response_ = HttpResponse();
  headers_done_ = false;
  over_limit_ = false;
  out_of_memory_ = false;

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string& line : headers) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Fail("out of memory");
    list.release();
    list.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  long timeout_ms = 0;
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline_ - std::chrono::steady_clock::now())
                    .count();
    // A limit beyond what a long holds (24 days where long has 32 bits)
    // is left to the context.
    if (left <= std::numeric_limits<long>::max()) {
      timeout_ms = static_cast<long>(std::max<int64_t>(left, 1));
    }
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

  Status s = easy_.Perform(ctx);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;

  if (!s) {
    Error error = s.error();
    if (over_limit_) {
      error = Error("response body exceeds the limit of " +
                    std::to_string(kBodyLimit) + " bytes");
    } else if (out_of_memory_) {
      error = Error("not enough memory for the response body");
    }
    if (!headers_done_ || status == 0) return Fail(std::move(error));
    response_.body_error = std::move(error);
  }
  return std::move(response_);
}

}  // namespace

Result<std::unique_ptr<HttpSession>> OpenCurlSession(const std::string& url,
                                                     Deadline deadline) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0)) {
    return Fail(curl_url_strerror(rc));
  }
  std::string uri;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) {
    uri = part;
    curl_free(part);
  }
  if (uri.empty()) uri = "/";
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
    uri += '?';
    uri += part;
    curl_free(part);
  }

  auto easy = curl::Easy::Create();
  if (!easy) return Fail(easy.error());
  auto session = std::make_unique<CurlSession>(std::move(*easy), std::move(u),
                                               std::move(uri), deadline);
  if (auto s = session->Setup(); !s) return Fail(s.error());
  return std::unique_ptr<HttpSession>(std::move(session));
}

}  // namespace brantel::camera
