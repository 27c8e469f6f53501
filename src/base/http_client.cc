/*
 * Splits URL texts into an Address, masks passwords in them, sizes body buffers, looks up response
 * headers and sends one-off requests. ParseAddress works in stages: it rejects control characters,
 * lets libcurl refuse what it cannot read, then does its own split, the only source of the parts
 * returned. Client::Send is built on the virtual NewSession, so it works the same for each
 * implementation of Client.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>

#include "base/ascii.h"

namespace brantel::http {
namespace {

// Plain ASCII ranges keep the result independent of the locale and well defined for negative char
// values.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  // The cast keeps bytes from 0x80 up from counting as negative and so as control characters.
  // Refusing NUL here also means that the C string given to libcurl below cannot end early.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  // libcurl's own reading must accept the text too: its refusals are the
  // texts callers have always reported. Its parts are not used.
  {
    CURLU* u = curl_url();
    if (u == nullptr) return Fail("out of memory");
    std::string copy(text);
    CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  }
  Address a;
  size_t colon = 0;
  while (colon < text.size() &&
         (IsAlpha(text[colon]) ||
          (colon > 0 && (IsDigit(text[colon]) || text[colon] == '+' ||
                         text[colon] == '-' || text[colon] == '.')))) {
    ++colon;
  }
  if (colon == 0 || colon == text.size() || text[colon] != ':') {
    return Fail("missing protocol scheme");
  }
  a.scheme = AsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so a "?" or "/" inside it cannot be taken for a query or a path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      size_t sep = info.find(':');
      // Without a colon the password stays unset, while "u:@h" sets it to an empty string.
      a.user = std::string(info.substr(0, sep));
      if (sep != std::string_view::npos) {
        a.password = std::string(info.substr(sep + 1));
      }
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    // An IPv6 address holds colons of its own, so the port is looked for only after the closing
    // bracket.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return Fail("invalid port");
      if (!after.empty()) port = after.substr(1);
      authority = authority.substr(0, close + 1);
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    for (char c : port) {
      if (!IsDigit(c)) return Fail("invalid port");
    }
    a.host = std::string(authority);
    a.port = std::string(port);
  }
  size_t q = rest.find('?');
  a.path = std::string(rest.substr(0, q));
  // A bare trailing "?" gives a query that is set but empty, distinct from none.
  if (q != std::string_view::npos) a.query = std::string(rest.substr(q + 1));
  return a;
}

std::string MaskUserInfo(std::string_view text) {
  size_t from = text.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(text);
  size_t colon = text.find(':', from);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" +
         std::string(text.substr(at));
}

size_t BodyCapacity(size_t capacity, size_t needed, size_t limit) {
  // Doubling is skipped when it would overflow size_t.
  const size_t doubled = capacity > std::numeric_limits<size_t>::max() / 2
                             ? capacity
                             : 2 * capacity;
  // With a limit of 100, capacity 40 and need 50 give 80; 60 and 70 give 100; 60 and 130 give 130,
  // since the need outranks the limit.
  return std::max(needed, std::min(limit, doubled));
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) out.push_back(value);
  }
  return out;
}

Result<Response> Client::Send(Context& ctx, const Request& request) {
  // The session is destroyed on return; the Response owns its strings and body, so it stays valid
  // afterwards.
  auto session = NewSession();
  if (!session) return Fail(session.error());
  return (*session)->Send(ctx, request);
}

}  // namespace brantel::http
