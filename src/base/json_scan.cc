// The syntax check that runs before any decoding: it finds where the first
// JSON value ends, reports malformed text with a readable message, and
// rewrites unpaired surrogate escapes so that the decoder reads them as
// U+FFFD.
#include "base/json_internal.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace brantel::json::internal {
namespace {

// Scan() tests this limit before it pushes a bracket, so 10000 open objects and arrays pass and
// one more bracket fails.
constexpr size_t kMaxDepth = 10000;

// These four are all the white space JSON knows; a vertical tab or form feed between tokens is a
// syntax error.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Both letter cases count. Callers must test for -1 before they add the digit to a code point.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as a syntax message shows it: 'x', '\n', '\x01', '\u0080', 'é'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\v':
      return "'\\v'";
    case '\a':
      return "'\\a'";
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else if (c <= 0xA0 || c == 0xAD) {
    // Read as Latin-1, these bytes are control characters, the no-break space or the soft hyphen,
    // which would not show in a message, so they are spelled out.
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    // The byte read as the Latin-1 character of the same number.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    // The two pushes form a two-byte UTF-8 sequence: 0xE9 gives 0xC3 and 0xA9, which is 'é'. A
    // longer character in the input is thus reported by its first byte alone.
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  out.push_back('\'');
  return out;
}

// The offset of the first byte at or after `i` that ends the plain run of
// a string: a quote, a backslash or a control character; `n` if none.
// Sixteen bytes at a time where SSE2 is there (every x86-64 processor).
size_t SkipPlainStringBytes(const char* p, size_t i, size_t n) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  // The load reads 16 bytes, so the block must end at or before `n`; a shorter tail goes to the
  // byte loop below.
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // c <= 0x1f (unsigned) exactly when max(c, 0x1f) == 0x1f.
    __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    // Bit k of the mask stands for byte k of the block, so the count of trailing zeros is the
    // distance to the first stop byte.
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0)
      return i +
             static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// kSyntax comes with text in message_. kIncomplete has none, because its wording depends on the
// scan mode and is chosen in ScanValue().
enum class Outcome { kOk, kIncomplete, kSyntax };

// A state machine over one buffer that it does not own. Rewriting replaces characters one for one,
// so the buffer keeps its length and offsets found earlier stay valid.
class Scanner {
 public:
  Scanner(char* data, size_t size, bool rewrite)
      : p_(data), n_(size), rewrite_(rewrite) {}

  // Scans the first value. On kOk, end() is the offset just past it.
  Outcome Scan();
  size_t end() const { return end_; }
  // The deepest nesting of objects and arrays seen.
  size_t depth() const { return depth_; }
  const std::string& message() const { return message_; }

 private:
  // What the next token may be. The two "OrEnd" states hold only right after an opening bracket:
  // "[]" is accepted, while the comma in "[1,]" leads to kValue, where ']' is an error.
  enum class Expect {
    kValue,
    kValueOrArrayEnd,
    kKeyOrObjectEnd,
    kKey,
    kColon,
    kAfterValue
  };

  // `at` must lie inside the buffer, since the byte there is quoted. Callers check for the end of
  // input first.
  Outcome Syntax(size_t at, std::string_view context) {
    message_ = "invalid character " +
               QuoteChar(static_cast<unsigned char>(p_[at])) + " " +
               std::string(context);
    return Outcome::kSyntax;
  }
  Outcome ScanString();
  Outcome ScanNumber(bool top_level);
  Outcome ScanLiteral(std::string_view word);
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) ++i_;
  }

  char* p_;
  size_t n_;
  bool rewrite_;
  size_t i_ = 0;
  // Set when Scan() returns kOk; after another outcome it says nothing about the text.
  size_t end_ = 0;
  size_t depth_ = 0;
  std::string message_;
};

// Expects i_ on the opening quote and leaves it just past the closing one. Bytes from 0x80 up pass
// unchecked, so UTF-8 validity is not judged here.
Outcome Scanner::ScanString() {
  ++i_;  // opening quote
  while (true) {
    // Fast path over plain bytes: the bulk of a Base64 document.
    i_ = SkipPlainStringBytes(p_, i_, n_);
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n_) return Outcome::kIncomplete;
    unsigned char c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      ++i_;
      return Outcome::kOk;
    }
    if (c < 0x20) return Syntax(i_, "in string literal");
    // A backslash escape.
    if (i_ + 1 >= n_) return Outcome::kIncomplete;
    char e = p_[i_ + 1];
    // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash has to
    // be excluded separately.
    if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
      i_ += 2;
      continue;
    }
    if (e != 'u') return Syntax(i_ + 1, "in string escape code");
    // Kept because i_ moves on before it is known whether these four digits must be overwritten.
    size_t hex_start = i_ + 2;
    uint32_t cp = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (hex_start + k >= n_) return Outcome::kIncomplete;
      int v = HexValue(p_[hex_start + k]);
      if (v < 0) {
        return Syntax(hex_start + k, "in \\u hexadecimal character escape");
      }
      cp = cp * 16 + v;
    }
    i_ = hex_start + 4;
    if (cp < 0xD800 || cp > 0xDFFF) continue;
    bool paired = false;
    if (cp < 0xDC00 && i_ + 6 <= n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
      uint32_t low = 0;
      bool hex_ok = true;
      for (size_t k = 0; k < 4; ++k) {
        int v = HexValue(p_[i_ + 2 + k]);
        if (v < 0) hex_ok = false;
        low = low * 16 + (v < 0 ? 0 : v);
      }
      if (hex_ok && low >= 0xDC00 && low <= 0xDFFF) {
        paired = true;
        i_ += 6;
      }
    }
    // Four characters replace four hex digits, so nothing after them shifts.
    if (!paired && rewrite_) std::memcpy(p_ + hex_start, "fffd", 4);
  }
}

// Expects i_ on a minus sign or a digit and stops at the first byte that cannot continue the
// number. That byte is left for the caller to judge.
Outcome Scanner::ScanNumber(bool top_level) {
  auto digit = [this](size_t at) {
    return at < n_ && p_[at] >= '0' && p_[at] <= '9';
  };
  // At the end of the input a number can be complete only at top level.
  auto at_end = [this, top_level] {
    // "12" alone is a whole value, but in {"count":12 more digits or a closing brace could still
    // come.
    return top_level ? Outcome::kOk : Outcome::kIncomplete;
  };
  if (p_[i_] == '-') {
    ++i_;
    if (i_ >= n_) return Outcome::kIncomplete;
    if (!digit(i_)) return Syntax(i_, "in numeric literal");
  }
  if (p_[i_] == '0') {
    // No digit may follow a leading zero. In [01] the number ends after the 0, and the 1 is then
    // reported as a character after an array element.
    ++i_;
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ >= n_) return at_end();
  if (p_[i_] == '.') {
    ++i_;
    // A point with nothing behind it is incomplete even at top level, unlike a number that ends in
    // a digit.
    if (i_ >= n_) return Outcome::kIncomplete;
    if (!digit(i_)) return Syntax(i_, "after decimal point in numeric literal");
    while (digit(i_)) ++i_;
    if (i_ >= n_) return at_end();
  }
  if (p_[i_] == 'e' || p_[i_] == 'E') {
    ++i_;
    if (i_ >= n_) return Outcome::kIncomplete;
    if (p_[i_] == '+' || p_[i_] == '-') {
      ++i_;
      if (i_ >= n_) return Outcome::kIncomplete;
    }
    if (!digit(i_)) return Syntax(i_, "in exponent of numeric literal");
    while (digit(i_)) ++i_;
    if (i_ >= n_) return at_end();
  }
  return Outcome::kOk;
}

// Starts at the second letter because Scan() chose the word by its first. What follows the word is
// left to the next state.
Outcome Scanner::ScanLiteral(std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (i_ + k >= n_) return Outcome::kIncomplete;
    if (p_[i_ + k] != word[k]) {
      return Syntax(i_ + k, "in literal " + std::string(word) +
                                " (expecting '" + word[k] + "')");
    }
  }
  i_ += word.size();
  return Outcome::kOk;
}

Outcome Scanner::Scan() {
  // Holds the opening bracket of each container still open. Keeping it here instead of recursing
  // means deep input does not use up the call stack.
  std::vector<char> stack;
  Expect expect = Expect::kValue;
  while (true) {
    SkipSpace();
    if (i_ >= n_) return Outcome::kIncomplete;
    char c = p_[i_];
    bool value_done = false;
    switch (expect) {
      case Expect::kValueOrArrayEnd:
        if (c == ']') {
          stack.pop_back();
          ++i_;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Expect::kValue: {
        Outcome o = Outcome::kOk;
        if (c == '{' || c == '[') {
          // Checked before the push, so the stack cannot grow past the limit however many brackets
          // follow.
          if (stack.size() >= kMaxDepth) {
            message_ = "exceeded max depth";
            return Outcome::kSyntax;
          }
          stack.push_back(c);
          // The peak, not the current level: [[1],[2]] gives 2.
          depth_ = std::max(depth_, stack.size());
          ++i_;
          expect =
              c == '{' ? Expect::kKeyOrObjectEnd : Expect::kValueOrArrayEnd;
          continue;
        }
        if (c == '"') {
          o = ScanString();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          o = ScanNumber(stack.empty());
        } else if (c == 't') {
          o = ScanLiteral("true");
        } else if (c == 'f') {
          o = ScanLiteral("false");
        } else if (c == 'n') {
          o = ScanLiteral("null");
        } else {
          return Syntax(i_, "looking for beginning of value");
        }
        if (o != Outcome::kOk) return o;
        value_done = true;
        break;
      }
      case Expect::kKeyOrObjectEnd:
        if (c == '}') {
          stack.pop_back();
          ++i_;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') {
          return Syntax(i_, "looking for beginning of object key string");
        }
        Outcome o = ScanString();
        if (o != Outcome::kOk) return o;
        expect = Expect::kColon;
        continue;
      }
      case Expect::kColon:
        if (c != ':') return Syntax(i_, "after object key");
        ++i_;
        expect = Expect::kValue;
        continue;
      case Expect::kAfterValue:
        // The stack cannot be empty in this state: a value that completes with no container open
        // returns from Scan() at once. The bracket on top decides which closing one is valid, so
        // {"a":1] fails at the ']'.
        if (stack.back() == '{') {
          if (c == ',') {
            ++i_;
            expect = Expect::kKey;
            continue;
          }
          if (c != '}') return Syntax(i_, "after object key:value pair");
        } else {
          if (c == ',') {
            ++i_;
            expect = Expect::kValue;
            continue;
          }
          if (c != ']') return Syntax(i_, "after array element");
        }
        stack.pop_back();
        ++i_;
        value_done = true;
        break;
    }
    if (value_done) {
      if (stack.empty()) {
        end_ = i_;
        return Outcome::kOk;
      }
      // A finished value, whether scalar or container, is handled as a member of the container
      // around it.
      expect = Expect::kAfterValue;
    }
  }
}

}  // namespace

Result<size_t> ScanValue(char* data, size_t size, ScanMode mode,
                         bool rewrite_surrogates, size_t* depth) {
  const bool first = mode == ScanMode::kFirstValue;
  size_t start = 0;
  while (start < size && IsSpace(data[start])) ++start;
  // Blank input is told apart from a value that was begun and cut off: in first-value mode the one
  // gives "EOF", the other "unexpected EOF".
  if (start == size) {
    return Fail(first ? "EOF" : "unexpected end of JSON input");
  }
  // Rewriting happens during the scan, so `data` may have been changed even when the scan then
  // fails.
  Scanner scanner(data, size, rewrite_surrogates);
  Outcome outcome = scanner.Scan();
  if (outcome == Outcome::kIncomplete) {
    return Fail(first ? "unexpected EOF" : "unexpected end of JSON input");
  }
  if (outcome == Outcome::kSyntax) return Fail(scanner.message());
  size_t end = scanner.end();
  // Written once the value itself is sound, hence also when text after it makes the call fail
  // below.
  if (depth != nullptr) *depth = scanner.depth();
  if (!first) {
    size_t rest = end;
    while (rest < size && IsSpace(data[rest])) ++rest;
    if (rest < size) {
      return Fail("invalid character " +
                  QuoteChar(static_cast<unsigned char>(data[rest])) +
                  " after top-level value");
    }
  }
  // Counted from the start of `data`: leading white space is included, trailing white space is
  // not.
  return end;
}

// Relies on ScanValue() having accepted the text. `p` must stand on the value's first byte, not on
// white space before it.
size_t SkipValue(const char* p, const char* end) {
  const char* start = p;
  auto skip_string = [&] {
    ++p;
    while (p < end) {
      // Control characters cannot stand in a checked string, so the plain
      // run ends only at a quote or a backslash.
      p += SkipPlainStringBytes(p, 0, end - p);
      if (p >= end) return;
      if (*p == '\\') {
        p += 2;
      } else if (*p == '"') {
        ++p;
        return;
      } else {
        ++p;
      }
    }
  };
  if (p >= end) return 0;
  if (*p == '"') {
    skip_string();
    return p - start;
  }
  // A number or literal has no closing mark of its own; it runs up to white space, a comma or a
  // closing bracket.
  if (*p != '{' && *p != '[') {
    while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
    return p - start;
  }
  // One counter serves both bracket kinds because the check has already matched them. For
  // {"a":[1]} it goes 1, 2, 1, 0 and the result is 9.
  size_t depth = 0;
  while (p < end) {
    char c = *p;
    // Strings are jumped as a whole, so brackets inside them are not counted.
    if (c == '"') {
      skip_string();
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      --depth;
      if (depth == 0) return p + 1 - start;
    }
    ++p;
  }
  return p - start;
}

}  // namespace brantel::json::internal
