/*
 * Builds compact JSON by appending to one string, and can spread such text over indented lines
 * afterwards. Value methods first run BeforeValue, which consults a stack with one flag per open
 * container to decide whether a comma is due. Text is escaped in a single pass that copies plain
 * runs whole. The order of calls is up to the caller: a key goes directly before its value, and an
 * End call needs its matching Begin.
 */
#include "base/json_writer.h"

#include <string>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"

namespace brantel::json {

void AppendQuoted(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  size_t plain_start = 0;
  auto flush = [&] { out->append(text.substr(plain_start, i - plain_start)); };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' &&
          c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
      }
      ++i;
      plain_start = i;
      continue;
    }
    utf8::Rune r = utf8::Decode(text.substr(i));
    // The size tells a bad byte from a real U+FFFD, which is three bytes long and is copied as it
    // is. One byte is skipped, so decoding resumes at the very next one.
    if (r.code_point == utf8::kRuneError && r.size == 1) {
      flush();
      out->append("\\ufffd");
      ++i;
      plain_start = i;
      continue;
    }
    if (r.code_point == 0x2028 || r.code_point == 0x2029) {
      flush();
      out->append(r.code_point == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      plain_start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out->push_back('"');
}

void Writer::BeforeValue() {
  // A comma, if due, went in front of the key, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // In [1,2] the 1 finds true and clears it, so the 2 gets a comma. At the top level the stack is
  // empty and no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which must see the enclosing container's flag and not this one.
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(&out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(&out_, text);
}

void Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void Writer::Bytes(std::span<const uint8_t> data) {
  BeforeValue();
  out_.push_back('"');
  base64::Encode(data, &out_);
  out_.push_back('"');
}

void Writer::OptString(const std::optional<std::string>& text) {
  if (text) {
    String(*text);
  } else {
    Null();
  }
}

void Writer::OptInt(const std::optional<int64_t>& value) {
  if (value) {
    Int(*value);
  } else {
    Null();
  }
}

void Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& item : list) String(item);
  EndArray();
}

void Writer::OptStringList(
    const std::optional<std::vector<std::string>>& list) {
  if (list) {
    StringList(*list);
  } else {
    Null();
  }
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&](int level) {
    out.push_back('\n');
    for (int k = 0; k < level; ++k) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') {
          // A backslash takes the next byte with it, so an escaped quote does not end the string.
          j += compact[j] == '\\' ? 2 : 1;
        }
        out.append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          // Skips the closer, so that an empty container leaves depth unchanged.
          ++i;
          break;
        }
        out.push_back(c);
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        // Depth drops first, which lines the closer up with the line that opened it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace brantel::json
