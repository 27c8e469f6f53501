/*
 * Turns WWW-Authenticate values into a Digest challenge that can be answered.
 * ChooseDigestChallenge hands each header value to ParseChallenges, which moves one Scanner over
 * the text from left to right and splits it into schemes with parameters or a token68.
 * ReadDigestChallenge then checks the parameters of a Digest entry and converts them to a
 * DigestChallenge. Three outcomes are kept apart: a usable challenge, none, which lets the search
 * go on, and a failure, which ends it.
 */
#include "camera/digest_challenge.h"

#include <cstddef>

#include "base/ascii.h"

namespace brantel::camera {
namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken68Char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// A cursor over one header value.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' given at the end matches no delimiter, so callers can compare without a bounds check
  // first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  size_t pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }
  void Advance() { ++pos_; }

  // Skips spaces and horizontal tabs.
  void SkipSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // Skips spaces, tabs and commas (empty list elements are allowed).
  void SkipSpaceAndCommas() {
    while (!AtEnd() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == ',')) {
      ++pos_;
    }
  }

  std::string_view Token() {
    size_t start = pos_;
    while (!AtEnd() && IsTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A token68 ending at the end of the value or before a comma, else
  // nothing (and the position is unchanged).
  std::optional<std::string_view> Token68() {
    size_t start = pos_;
    size_t p = pos_;
    while (p < text_.size() && IsToken68Char(text_[p])) ++p;
    if (p == start) return std::nullopt;
    while (p < text_.size() && text_[p] == '=') ++p;
    size_t end = p;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    // This tells a token68 from a parameter: abc== before a comma passes, while in realm="x" the
    // quote after '=' rejects it.
    if (p < text_.size() && text_[p] != ',') return std::nullopt;
    pos_ = end;
    return text_.substr(start, end - start);
  }

  // Reads a quoted string at the current '"'; fails when it is not
  // terminated or holds a control character.
  Result<std::string> QuotedString() {
    std::string out;
    size_t start = pos_;
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd()) break;
        // Taking the next byte here keeps an escaped quote from ending the string; the control
        // character check below still applies to it.
        c = text_[pos_++];
      }
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return Fail("control character in quoted string at byte " +
                    std::to_string(pos_ - 1));
      }
      out.push_back(c);
    }
    return Fail("unterminated quoted string at byte " + std::to_string(start));
  }

  // True when a parameter (token BWS "=") starts here; the position is
  // unchanged.
  bool AtParam() {
    // A name alone is not enough: in realm="a", Digest realm="b" the word Digest is a token too,
    // but an r follows it instead of '='.
    size_t save = pos_;
    bool named = !Token().empty();
    SkipSpace();
    bool is_param = named && Peek() == '=';
    pos_ = save;
    return is_param;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

Error Unexpected(const Scanner& s) {
  std::string text = "unexpected character ";
  unsigned char c = static_cast<unsigned char>(s.Peek());
  if (c >= 0x21 && c < 0x7f) {
    text += '\'';
    text += static_cast<char>(c);
    text += '\'';
  } else {
    static const char kHex[] = "0123456789abcdef";
    text += "0x";
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return Error(text + " at byte " + std::to_string(s.pos()));
}

// Reads the parameters of a challenge up to its end: the end of the value
// or a comma followed by something that is no parameter.
Status ReadParams(Scanner& s, AuthChallenge* c) {
  // Each round reads one name=value pair, so at least one parameter is required. On failure c may
  // hold the pairs read so far, and ParseChallenges drops it.
  while (true) {
    s.SkipSpace();
    std::string_view name = s.Token();
    if (name.empty()) return Fail(Unexpected(s));
    s.SkipSpace();
    if (s.Peek() != '=') {
      return Fail("missing '=' after parameter \"" + std::string(name) + "\"");
    }
    s.Advance();
    s.SkipSpace();
    std::string value;
    if (s.Peek() == '"') {
      Result<std::string> quoted = s.QuotedString();
      if (!quoted) return Fail(quoted.error());
      value = std::move(*quoted);
    } else {
      value = std::string(s.Token());
      if (value.empty()) return Fail(Unexpected(s));
    }
    // Lower case here is what lets Param and the duplicate check compare names exactly.
    c->params.emplace_back(AsciiLower(name), std::move(value));
    s.SkipSpace();
    if (s.AtEnd()) return OkStatus();
    if (s.Peek() != ',') return Fail(Unexpected(s));
    // Commas separate both parameters and challenges, so the text after them decides which it was.
    // AtParam leaves the position at that word, where ParseChallenges reads the next scheme.
    s.SkipSpaceAndCommas();
    if (s.AtEnd()) return OkStatus();
    if (!s.AtParam()) return OkStatus();  // the next challenge begins
  }
}

}  // namespace

// The pointer refers into params and is valid only while that vector is unchanged. With duplicate
// names the first one is found.
const std::string* AuthChallenge::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A fault ends the loop and the rest of the value is not read; challenges pushed before it are
// kept.
ParsedChallenges ParseChallenges(std::string_view header_value) {
  ParsedChallenges out;
  Scanner s(header_value);
  while (true) {
    s.SkipSpaceAndCommas();
    if (s.AtEnd()) break;
    std::string_view scheme = s.Token();
    if (scheme.empty()) {
      out.fault = Unexpected(s);
      break;
    }
    AuthChallenge c;
    c.scheme = std::string(scheme);
    bool digest = EqualFoldAscii(scheme, "Digest");
    // A scheme may stand alone, as in Negotiate, Digest realm=r. A bare Digest is accepted here as
    // well and fails later in ReadDigestChallenge for want of a realm.
    if (s.AtEnd() || s.Peek() == ',') {
      out.challenges.push_back(std::move(c));
      continue;
    }
    if (s.Peek() != ' ' && s.Peek() != '\t') {
      out.fault = Unexpected(s);
      out.fault_in_digest = digest;
      break;
    }
    s.SkipSpace();
    if (s.AtEnd() || s.Peek() == ',') {
      out.challenges.push_back(std::move(c));
      continue;
    }
    // Digest takes parameters only; another scheme may carry a token68.
    if (auto t = digest ? std::nullopt : s.Token68()) {
      c.token68 = std::string(*t);
      out.challenges.push_back(std::move(c));
      continue;
    }
    if (Status read = ReadParams(s, &c); !read) {
      out.fault = std::move(read.error());
      out.fault_in_digest = digest;
      break;
    }
    out.challenges.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<DigestChallenge>> ReadDigestChallenge(
    const AuthChallenge& c) {
  // Names are already in lower case, so Nonce and nonce count as the same. This check runs first,
  // so a repeat fails the challenge even when its algorithm would have been passed over.
  for (size_t i = 0; i < c.params.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (c.params[i].first == c.params[j].first) {
        return Fail("parameter \"" + c.params[i].first + "\" given twice");
      }
    }
  }
  const std::string* realm = c.Param("realm");
  const std::string* nonce = c.Param("nonce");
  if (realm == nullptr) return Fail("no realm");
  if (nonce == nullptr) return Fail("no nonce");
  DigestChallenge d;
  d.realm = *realm;
  d.nonce = *nonce;
  if (const std::string* opaque = c.Param("opaque")) d.opaque = *opaque;

  if (const std::string* alg = c.Param("algorithm")) {
    d.algorithm_token = *alg;
    if (EqualFoldAscii(*alg, "MD5")) {
      d.algorithm = DigestAlgorithm::kMd5;
    } else if (EqualFoldAscii(*alg, "SHA-256")) {
      d.algorithm = DigestAlgorithm::kSha256;
    } else if (EqualFoldAscii(*alg, "SHA-512")) {
      d.algorithm = DigestAlgorithm::kSha512;
    } else if (EqualFoldAscii(*alg, "SHA-512-256")) {
      d.algorithm = DigestAlgorithm::kSha512_256;
    } else {
      // None rather than a failure lets ChooseDigestChallenge go on, for example past
      // SHA-256-sess.
      return std::nullopt;
    }
  }

  if (const std::string* qop = c.Param("qop")) {
    bool auth = false;
    bool auth_int = false;
    bool any = false;
    std::string_view rest = *qop;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) takes all that is left and rest becomes empty, which ends
      // the loop.
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view()
                                             : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (item.empty()) continue;
      // A list of only blanks and commas leaves this false and is treated like a missing qop.
      any = true;
      if (EqualFoldAscii(item, "auth")) auth = true;
      if (EqualFoldAscii(item, "auth-int")) auth_int = true;
    }
    // auth wins whatever the order: "auth-int, auth" gives kAuth. A list with only unknown names,
    // such as auth-conf, gives none.
    if (auth) {
      d.qop = DigestQop::kAuth;
    } else if (auth_int) {
      d.qop = DigestQop::kAuthInt;
    } else if (any) {
      return std::nullopt;
    }
  }
  if (const std::string* uh = c.Param("userhash")) {
    d.userhash = EqualFoldAscii(*uh, "true");
  }
  if (const std::string* cs = c.Param("charset")) {
    d.utf8 = EqualFoldAscii(*cs, "UTF-8");
  }
  return d;
}

Result<std::optional<DigestChallenge>> ChooseDigestChallenge(
    std::span<const std::string> header_values) {
  for (const std::string& value : header_values) {
    ParsedChallenges parsed = ParseChallenges(value);
    for (const AuthChallenge& c : parsed.challenges) {
      if (!EqualFoldAscii(c.scheme, "Digest")) continue;
      Result<std::optional<DigestChallenge>> d = ReadDigestChallenge(c);
      // Returns a failure as well as a found challenge; only none continues the loop.
      if (!d || *d) return d;
    }
    // Checked after the loop, so an answerable challenge before the fault in the same value still
    // wins. A fault in another scheme only moves the search on to the next value.
    if (parsed.fault && parsed.fault_in_digest) return Fail(*parsed.fault);
  }
  return std::nullopt;
}

}  // namespace brantel::camera
