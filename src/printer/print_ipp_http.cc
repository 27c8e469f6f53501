// The HTTP side of IPP printing, on libcurl: one POST whose body is read
// from the encoded request and then the document, sent with chunked
// transfer coding because its length is not declared.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/curl.h"
#include "printer/print_ipp.h"

namespace brantel::printer {
namespace {

// A printer's answer to a Print-Job is small; a body beyond this is no IPP
// response, and reading it on would only fill memory.
constexpr size_t kMaxResponseBody = 16 << 20;

struct Transfer {
  // The body: the two pieces one after the other, never joined.
  std::string_view first;
  std::span<const char> second;
  size_t sent = 0;
  HttpResponse response;
  bool body_too_large = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * count;
  size_t total = t->first.size() + t->second.size();
  size_t n = 0;
  while (n < room && t->sent < total) {
    size_t take;
    const char* from;
    if (t->sent < t->first.size()) {
      take = std::min(room - n, t->first.size() - t->sent);
      from = t->first.data() + t->sent;
    } else {
      size_t at = t->sent - t->first.size();
      take = std::min(room - n, t->second.size() - at);
      from = t->second.data() + at;
    }
    std::memcpy(buffer + n, from, take);
    n += take;
    t->sent += take;
  }
  return n;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > kMaxResponseBody) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Keeps the status line of the last response ("HTTP/1.1 401
// Unauthorized"): a 100 Continue comes before the final one.
size_t Header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
    }
    size_t blank = line.find(' ');
    t->response.status = blank == std::string_view::npos
                             ? std::string()
                             : std::string(line.substr(blank + 1));
    t->response.body.clear();
  }
  return size * count;
}

}  // namespace

Result<HttpResponse> CurlPost(Context& ctx, const IppPost& post) {
  auto easy = curl::Easy::Create();
  if (!easy) return Fail(easy.error());
  CURL* h = easy->get();
  Transfer t;
  t.first = post.ipp_request;
  t.second = post.document;

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/ipp");
  headers = curl_slist_append(headers, "Accept: application/ipp");
  curl_easy_setopt(h, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (post.user && post.password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, post.user->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, post.password->c_str());
  }
  Status s = easy->Perform(ctx);
  curl_slist_free_all(headers);
  if (!s) {
    if (t.body_too_large) {
      return Fail("response body larger than " +
                  std::to_string(kMaxResponseBody >> 20) + " MiB");
    }
    return Fail(s.error());
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.response.code = static_cast<int>(code);
  if (t.response.status.empty()) t.response.status = std::to_string(code);
  return std::move(t.response);
}

}  // namespace brantel::printer
