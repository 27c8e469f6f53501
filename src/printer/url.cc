/*
 * Splits a printer address into its parts and writes it back as text. ParseUrlText cuts off the
 * fragment, the scheme and the query, then takes user information and host from what follows "//";
 * the remainder is the path. Parts are stored as written apart from the lower-cased scheme, and
 * Text escapes what a part may not hold. ParseUrl wraps this to keep passwords out of failure
 * texts, and ParseRequestUrl adds the IPv6 check.
 */
#include "printer/url.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/http_client.h"

namespace brantel::printer {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters that stand for themselves in a host (besides letters and
// digits): RFC 3986's, and the few more that the host form of a printer
// address has been seen to carry.
bool HostChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '[' || c == ']' ||
         c == '<' || c == '>' || c == '"';
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about the memcpy
// of `"\"" + std::string(...)`.
std::string Quoted(std::string_view s) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  return quoted.append("\"").append(s).append("\"");
}

Status CheckHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!ValidPort(host.substr(close + 1))) {
      return Fail("invalid port " + Quoted(host.substr(close + 1)) +
                  " after host");
    }
    name = host.substr(1, close - 1);
  } else {
    // The last colon starts the port, so earlier ones stay in the name, where HostChar lets them
    // pass: a:b:80 has the name a:b.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (!ValidPort(host.substr(colon))) {
        return Fail("invalid port " + Quoted(host.substr(colon)) +
                    " after host");
      }
      name = host.substr(0, colon);
    }
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) {
        return Fail(
            "invalid URL escape " +
            Quoted(name.substr(i, std::min<size_t>(3, name.size() - i))));
      }
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass, so a name in UTF-8 is kept as written; Text percent-encodes them.
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Fail("invalid character " + Quoted(std::string_view(&c, 1)) +
                  " in host name");
    }
  }
  return OkStatus();
}

bool ValidIpv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    // A number of several digits may not begin with 0: 0 passes, 01 does not.
    if (i - start > 1 && s[start] == '0') return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// An IPv6 address as a URL writes it in brackets, with an optional zone
// after "%25".
bool ValidIpv6(std::string_view s) {
  size_t zone = s.find('%');
  if (zone != std::string_view::npos) {
    if (s.substr(zone, 3) != "%25" || zone + 3 == s.size()) return false;
    s = s.substr(0, zone);
  }
  int groups = 0;
  bool gap = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && IsHex(s[j])) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!ValidIpv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return false;
    }
  }
  return gap ? groups < 8 : groups == 8;
}

// Appends `s`, percent-encoding every byte that `keep` refuses.
template <typename Keep>
void AppendEscaped(std::string* out, std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // The filters passed in this file accept "%", so an escape already in a part is not encoded
    // twice: a%20b stays as it is, while a plain space becomes %20.
    if (keep(c)) {
      out->push_back(c);
    } else {
      out->push_back('%');
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 15]);
    }
  }
}

bool PathChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' ||
         c == '%';
}
bool QueryChar(char c) { return PathChar(c) || c == '?'; }
bool UserChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == '%'; }

// `host` with the password of any user information inside it masked: the
// host of an address that did not parse holds the whole address.
std::string MaskInHost(std::string_view host) {
  size_t from = host.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  size_t at = host.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(host);
  size_t colon = host.find(':', from);
  if (colon == std::string_view::npos || colon > at) return std::string(host);
  return std::string(host.substr(0, colon + 1)) + "xxxxx" +
         std::string(host.substr(at));
}

}  // namespace

std::string Url::Text(bool mask_password) const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty() || user) {
    out += "//";
    if (user) {
      AppendEscaped(&out, *user, UserChar);
      if (password) {
        out += ':';
        if (mask_password) {
          out += "xxxxx";
        } else {
          AppendEscaped(&out, *password, UserChar);
        }
      }
      out += '@';
    }
    AppendEscaped(&out, mask_password && !user ? MaskInHost(host) : host,
                  [](char c) { return HostChar(c) || c == '%'; });
    // Keeps a path without a leading slash from running into the host: box and a would otherwise
    // read //boxa. An empty path stays empty.
    if (!path.empty() && path[0] != '/') out += '/';
  }
  AppendEscaped(&out, path, PathChar);
  if (query) {
    out += '?';
    AppendEscaped(&out, *query, QueryChar);
  }
  if (fragment) {
    out += '#';
    AppendEscaped(&out, *fragment, QueryChar);
  }
  return out;
}

std::string Url::Hostname() const {
  std::string name = host;
  size_t colon = name.rfind(':');
  // In a bracketed address without a port the last colon is part of the address: for [::1] the
  // piece ":1]" is no port, so nothing is cut and only the brackets go. [::1]:631 loses ":631"
  // first and gives ::1 as well.
  if (colon != std::string::npos &&
      ValidPort(std::string_view(name).substr(colon))) {
    name.resize(colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

namespace {

Result<Url> ParseUrlText(std::string_view text) {
  // Done for the whole text up front, since the later steps do not refuse these characters in a
  // path or query.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  // Cut first, because a "?" after the "#" belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return Fail("invalid URL escape");
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c) ||
        (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (char c : info) {
        if (!UserChar(c) && c != ':' && c != '@' &&
            static_cast<unsigned char>(c) < 0x80) {
          return Fail("invalid userinfo");
        }
      }
      if (!ValidEscapes(info)) return Fail("invalid userinfo");
      // The first colon splits name from password, so joe:a:b has the password a:b. An empty
      // password (joe:) and an absent one (joe) stay distinct, and Text writes them differently.
      size_t colon = info.find(':');
      url.user = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) {
        url.password = std::string(info.substr(colon + 1));
      }
      authority = authority.substr(at + 1);
    }
    if (Status s = CheckHost(authority); !s) return Fail(s.error());
    url.host = std::string(authority);
  }
  if (!ValidEscapes(rest)) return Fail("invalid URL escape");
  url.path = std::string(rest);
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto url = ParseUrlText(text);
  if (url) return url;
  // A failure text may quote a piece of the address, and a password
  // holding "#", "/", "?" or "%" is split where it stands and quoted as a
  // host or port. Tell the fault of the address with its password masked
  // instead; when that one parses, the fault lies in the password.
  std::string masked = http::MaskUserInfo(text);
  if (masked == text) return url;
  auto again = ParseUrlText(masked);
  if (again) return Fail("invalid userinfo");
  return again;
}

Result<Url> ParseRequestUrl(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return url;
  if (!url->host.empty() && url->host[0] == '[') {
    std::string_view host = url->host;
    // CheckHost has made sure that a host beginning with "[" also has a "]", so rfind finds one:
    // [::1]:631 leaves ::1.
    std::string_view inside = host.substr(1, host.rfind(']') - 1);
    if (!ValidIpv6(inside)) {
      return Fail("invalid IPv6 address " + Quoted(inside) + " in host");
    }
  }
  return url;
}

}  // namespace brantel::printer
