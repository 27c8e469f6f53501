#include "base/json.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/json_internal.h"
#include "base/utf8.h"

namespace brantel::json {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Field declarations

void FieldSet::String(std::string_view key, std::string* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() != Value::Kind::kNull) v.GetString(out);
  });
}

void FieldSet::OptString(std::string_view key,
                         std::optional<std::string>* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() == Value::Kind::kNull) {
      out->reset();
      return;
    }
    std::string text;
    if (v.GetString(&text)) *out = std::move(text);
  });
}

void FieldSet::Int(std::string_view key, int64_t* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() != Value::Kind::kNull) v.GetInt(out);
  });
}

void FieldSet::OptInt(std::string_view key, std::optional<int64_t>* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() == Value::Kind::kNull) {
      out->reset();
      return;
    }
    int64_t value;
    if (v.GetInt(&value)) *out = value;
  });
}

void FieldSet::Bool(std::string_view key, bool* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() != Value::Kind::kNull) v.GetBool(out);
  });
}

void FieldSet::Raw(std::string_view key, std::string* out) {
  Custom(key, [out](Value& v) { *out = v.RawJson(); });
}

void FieldSet::TakeString(std::string_view key, std::string* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() != Value::Kind::kNull) v.Take(out, false);
  });
}

void FieldSet::TakeRaw(std::string_view key, std::string* out) {
  Custom(key, [out](Value& v) { v.Take(out, true); });
}

void FieldSet::OptStringList(std::string_view key,
                             std::optional<std::vector<std::string>>* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() == Value::Kind::kNull) {
      out->reset();
      return;
    }
    std::vector<std::string> items;
    bool is_array = v.ForEachElement(
        [&items](Value& element) {
          std::string& item = items.emplace_back();
          if (element.kind() != Value::Kind::kNull) element.GetString(&item);
        },
        "[]string");
    if (is_array) *out = std::move(items);
  });
}

void FieldSet::Custom(std::string_view key,
                      std::function<void(Value&)> decode) {
  fields_.push_back(Field{std::string(key), std::move(decode)});
}

void FieldSet::Rest(std::function<void(std::string_view, Value&)> decode) {
  rest_ = std::move(decode);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// A value that a field takes once decoding is over: `length` bytes at
// `offset` of the decoded text, a string's text to be unescaped unless
// `raw`.
struct PendingTake {
  std::string* out;
  size_t offset;
  size_t length;
  bool raw;
};

struct DecodeState {
  std::optional<std::string> type_failure;  // the first one
  std::optional<std::string> hard_failure;  // stops decoding
  const char* buffer_begin = nullptr;
  const char* buffer_end = nullptr;
  std::vector<PendingTake> takes;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void PutUtf8(char*& w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xc0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xe0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *w++ = static_cast<char>(0xf0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Replaces the escapes of a checked string's text (no quotes around it) by
// the characters they stand for, in place; returns the new length. The
// scan before decoding has rewritten unpaired surrogate escapes already.
size_t UnescapeInPlace(char* p, size_t n) {
  char* end = p + n;
  char* r = static_cast<char*>(std::memchr(p, '\\', n));
  if (r == nullptr) return n;
  char* w = r;
  while (r < end) {
    if (*r != '\\') {
      *w++ = *r++;
      continue;
    }
    char e = r[1];
    r += 2;
    switch (e) {
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) cp = cp << 4 | HexDigit(r[k]);
        r += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && r + 6 <= end && r[0] == '\\' &&
            r[1] == 'u') {
          uint32_t low = 0;
          for (int k = 0; k < 4; ++k) low = low << 4 | HexDigit(r[2 + k]);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            r += 6;
          }
        }
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
        PutUtf8(w, cp);
        break;
      }
      default:  // " \ /
        *w++ = e;
    }
  }
  return static_cast<size_t>(w - p);
}

// Hands the pending values to their fields: the largest takes over
// `owner` (when given), whose bytes start at `data`; the others are copied.
// Of several values for one field the last one counts.
void ApplyTakes(std::vector<PendingTake>& takes, const char* data,
                std::string* owner) {
  std::vector<PendingTake> last;
  for (auto it = takes.rbegin(); it != takes.rend(); ++it) {
    bool seen = false;
    for (const PendingTake& t : last) seen = seen || t.out == it->out;
    if (!seen) last.push_back(*it);
  }
  const PendingTake* largest = nullptr;
  if (owner != nullptr) {
    for (const PendingTake& t : last) {
      if (largest == nullptr || t.length > largest->length) largest = &t;
    }
  }
  for (const PendingTake& t : last) {
    if (&t == largest) continue;
    t.out->assign(data + t.offset, t.length);
    if (!t.raw) t.out->resize(UnescapeInPlace(t.out->data(), t.length));
  }
  if (largest != nullptr) {
    std::string buffer = std::move(*owner);
    std::memmove(buffer.data(), buffer.data() + largest->offset,
                 largest->length);
    size_t length = largest->raw
                        ? largest->length
                        : UnescapeInPlace(buffer.data(), largest->length);
    buffer.resize(length);
    *largest->out = std::move(buffer);
  }
}

const FieldSet::Field* MatchField(const FieldSet& fields,
                                  std::string_view key) {
  for (const auto& f : fields.fields()) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields.fields()) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

void DecodeObjectInto(od::object object, FieldSet& fields,
                      const std::string& path, DecodeState& state);

class OdValue : public Value {
 public:
  OdValue(od::value value, DecodeState& state, std::string path)
      : value_(value), state_(state), path_(std::move(path)) {}

  Kind kind() override {
    if (kind_) return *kind_;
    od::json_type type;
    if (auto err = value_.type().get(type)) {
      Hard(err);
      kind_ = Kind::kNull;
      return *kind_;
    }
    switch (type) {
      case od::json_type::array:
        kind_ = Kind::kArray;
        break;
      case od::json_type::object:
        kind_ = Kind::kObject;
        break;
      case od::json_type::number:
        kind_ = Kind::kNumber;
        break;
      case od::json_type::string:
        kind_ = Kind::kString;
        break;
      case od::json_type::boolean:
        kind_ = Kind::kBool;
        break;
      case od::json_type::null:
        kind_ = Kind::kNull;
        break;
    }
    return *kind_;
  }

  bool GetString(std::string* out) override {
    if (kind() != Kind::kString) return Mismatch("string");
    std::string_view text;
    if (auto err = value_.get_string().get(text)) return Hard(err);
    out->assign(text);
    return true;
  }

  bool GetInt(int64_t* out) override {
    if (kind() != Kind::kNumber) return Mismatch("int64");
    int64_t number;
    if (value_.get_int64().get(number) != simdjson::SUCCESS) {
      Failure("number " + std::string(TrimRight(value_.raw_json_token())),
              "int64");
      return false;
    }
    *out = number;
    return true;
  }

  bool GetBool(bool* out) override {
    if (kind() != Kind::kBool) return Mismatch("bool");
    bool flag;
    if (auto err = value_.get_bool().get(flag)) return Hard(err);
    *out = flag;
    return true;
  }

  std::string RawJson() override {
    const char* start = value_.raw_json_token().data();
    return std::string(start, internal::SkipValue(start, state_.buffer_end));
  }

  void Take(std::string* out, bool raw) override {
    if (!raw && kind() != Kind::kString) {
      Mismatch("string");
      return;
    }
    const char* start = value_.raw_json_token().data();
    size_t length = internal::SkipValue(start, state_.buffer_end);
    if (!raw) {  // the text between the quotes
      ++start;
      length -= 2;
    }
    state_.takes.push_back(PendingTake{
        out, static_cast<size_t>(start - state_.buffer_begin), length, raw});
  }

  void DecodeObject(FieldSet& fields, std::string_view type) override {
    if (kind() != Kind::kObject) {
      Mismatch(type);
      return;
    }
    od::object object;
    if (auto err = value_.get_object().get(object)) {
      Hard(err);
      return;
    }
    DecodeObjectInto(object, fields, path_, state_);
  }

  bool ForEachElement(std::function<void(Value&)> element,
                      std::string_view type) override {
    if (kind() != Kind::kArray) return Mismatch(type);
    od::array array;
    if (auto err = value_.get_array().get(array)) return Hard(err);
    for (auto item : array) {
      od::value v;
      if (auto err = std::move(item).get(v)) return Hard(err);
      OdValue child(v, state_, path_);
      element(child);
      if (state_.hard_failure) return false;
    }
    return true;
  }

  void TypeFailure(std::string_view type) override { Mismatch(type); }

 private:
  bool Mismatch(std::string_view type) {
    Failure(std::string(KindName(kind())), type);
    return false;
  }

  void Failure(const std::string& what, std::string_view type) {
    if (state_.type_failure) return;
    std::string text = "json: cannot unmarshal " + what + " into ";
    text += path_.find('.') == std::string::npos ? "value" : "field " + path_;
    text += " of type ";
    text += type;
    state_.type_failure = std::move(text);
  }

  bool Hard(simdjson::error_code err) {
    if (!state_.hard_failure) {
      state_.hard_failure =
          std::string("json: ") + simdjson::error_message(err);
    }
    return false;
  }

  od::value value_;
  DecodeState& state_;
  std::string path_;
  std::optional<Kind> kind_;
};

void DecodeObjectInto(od::object object, FieldSet& fields,
                      const std::string& path, DecodeState& state) {
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (auto err = std::move(member).get(field); err == simdjson::SUCCESS) {
      err = field.unescaped_key().get(key);
      if (err != simdjson::SUCCESS) {
        state.hard_failure =
            std::string("json: ") + simdjson::error_message(err);
        return;
      }
    } else {
      state.hard_failure = std::string("json: ") + simdjson::error_message(err);
      return;
    }
    const FieldSet::Field* match = MatchField(fields, key);
    if (match == nullptr && fields.rest()) {
      OdValue value(field.value(), state, path + "." + std::string(key));
      fields.rest()(key, value);
      if (state.hard_failure) return;
      continue;
    }
    if (match == nullptr) continue;  // skipped when the loop moves on
    OdValue value(field.value(), state, path + "." + match->key);
    match->decode(value);
    if (state.hard_failure) return;
  }
}

char FirstNonSpace(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

// Decodes a value whose syntax has been checked and whose bytes are valid
// UTF-8; `capacity` - `size` >= SIMDJSON_PADDING. `depth` is the value's
// deepest nesting, found by the check. `owner`, when given, is the string
// that holds `data`, which a taking field may take over.
Status DecodeChecked(const char* data, size_t size, size_t capacity,
                     size_t depth, FieldSet& fields, std::string_view type,
                     std::string* owner) {
  char first = FirstNonSpace(data, size);
  if (first == 'n') return OkStatus();  // null: nothing changes
  if (first != '{') {
    std::string_view what = first == '['                   ? "array"
                            : first == '"'                 ? "string"
                            : first == 't' || first == 'f' ? "bool"
                                                           : "number";
    return Fail("json: cannot unmarshal " + std::string(what) +
                " into value of type " + std::string(type));
  }
  od::parser parser;
  // The parser keeps a record per level it may reach, the document itself
  // one more than its nesting. Sized by the value at hand, not by the
  // deepest value the check lets through, a frame's decoding stays within
  // a page or two of memory.
  if (auto err = parser.allocate(size, depth + 1)) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  od::document doc;
  if (auto err =
          parser.iterate(simdjson::padded_string_view(data, size, capacity))
              .get(doc)) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  od::object object;
  if (auto err = doc.get_object().get(object)) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  DecodeState state;
  state.buffer_begin = data;
  state.buffer_end = data + size;
  DecodeObjectInto(object, fields, std::string(type), state);
  if (state.hard_failure) return Fail(*state.hard_failure);
  ApplyTakes(state.takes, data, owner);
  if (state.type_failure) return Fail(*state.type_failure);
  return OkStatus();
}

// Checks `buffer`'s first `size` bytes and decodes them. `buffer` has
// padding room after them and may be changed.
Status DecodeBuffer(std::string* buffer, size_t size, internal::ScanMode mode,
                    FieldSet& fields, std::string_view type) {
  size_t depth = 0;
  auto end = internal::ScanValue(buffer->data(), size, mode, true, &depth);
  if (!end) return Fail(end.error());
  // Invalid UTF-8 can only stand inside strings here; it reads as U+FFFD.
  if (!simdjson::validate_utf8(buffer->data(), *end)) {
    std::string clean = utf8::Sanitize(std::string_view(buffer->data(), *end));
    size_t clean_size = clean.size();
    clean.resize(clean_size + kPadding);
    return DecodeChecked(clean.data(), clean_size, clean.size(), depth, fields,
                         type, &clean);
  }
  return DecodeChecked(buffer->data(), *end, buffer->size(), depth, fields,
                       type, buffer);
}

}  // namespace

Status DecodeFields(std::string_view text, FieldSet& fields,
                    std::string_view type) {
  std::string buffer;
  buffer.reserve(text.size() + kPadding);
  buffer.assign(text);
  buffer.resize(text.size() + kPadding);
  return DecodeBuffer(&buffer, text.size(), internal::ScanMode::kWholeText,
                      fields, type);
}

Status DecodeFieldsTaking(std::string* text, FieldSet& fields,
                          std::string_view type) {
  size_t size = text->size();
  text->resize(size + kPadding);
  return DecodeBuffer(text, size, internal::ScanMode::kWholeText, fields, type);
}

Status DecodeFirstFields(std::string_view text, FieldSet& fields,
                         std::string_view type) {
  std::string buffer;
  buffer.reserve(text.size() + kPadding);
  buffer.assign(text);
  buffer.resize(text.size() + kPadding);
  return DecodeFirstInPlace(&buffer, text.size(), fields, type);
}

Status DecodeFirstInPlace(std::string* buffer, size_t length, FieldSet& fields,
                          std::string_view type) {
  if (buffer->size() < length + kPadding) buffer->resize(length + kPadding);
  return DecodeBuffer(buffer, length, internal::ScanMode::kFirstValue, fields,
                      type);
}

}  // namespace brantel::json
