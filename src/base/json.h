// JSON reading and writing for every record that crosses the browser
// channel, and for the host manifest.
//
// Reading. A record declares its fields once, in a DescribeJson method:
//
//   struct PortListRequest {
//     std::string scale_type;
//     void DescribeJson(json::FieldSet& f) { f.String("type", &scale_type); }
//   };
//
// Decode() then fills it from a JSON text. Keys match fields exactly when
// they can and ignoring letter case when they cannot; unknown keys are
// ignored; an absent key leaves a field alone. null leaves a plain field
// unchanged and makes an optional field absent. Integer fields take only
// numbers without fraction or exponent that fit in 64 bits; a value of the
// wrong kind is a type failure, reported after the rest of the record has
// been decoded. Invalid UTF-8 inside strings reads as U+FFFD.
//
// Writing: see json_writer.h (included here).
#ifndef BRANTEL_BASE_JSON_H_
#define BRANTEL_BASE_JSON_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace brantel::json {

class Value;

// The fields of one record, as its DescribeJson method lists them.
class FieldSet {
 public:
  // A text; null leaves it unchanged.
  void String(std::string_view key, std::string* out);
  // An optional text; null makes it absent, "" makes it present.
  void OptString(std::string_view key, std::optional<std::string>* out);
  // A 64-bit integer; null leaves it unchanged.
  void Int(std::string_view key, int64_t* out);
  // An optional 64-bit integer; null makes it absent, 0 present.
  void OptInt(std::string_view key, std::optional<int64_t>* out);
  void Bool(std::string_view key, bool* out);
  // Keeps the value's JSON text unchanged ("null" for null).
  void Raw(std::string_view key, std::string* out);
  // As String and Raw, for values that may be large (a document). When the
  // decoder works on a buffer of its own (DecodeTaking, DecodeFirstInPlace,
  // or the copy that the other decoders make), the largest such value is
  // moved to the front of that buffer, which `out` then takes over,
  // instead of being copied.
  void TakeString(std::string_view key, std::string* out);
  void TakeRaw(std::string_view key, std::string* out);
  // A list of texts; null makes it absent.
  void OptStringList(std::string_view key,
                     std::optional<std::vector<std::string>>* out);
  // Anything else (a nested record, a list of records): `decode` is handed
  // the value and reports a type failure through it.
  void Custom(std::string_view key, std::function<void(Value&)> decode);
  // Every member that no field takes, with its key exactly as written, in
  // the order of the text. With no fields at all, a reader sees each key
  // as it is, without the letter-case matching above.
  void Rest(std::function<void(std::string_view key, Value&)> decode);

  // A nested record; null leaves it unchanged.
  template <typename R>
  void Record(std::string_view key, R* out);
  // A list of records; null makes it absent.
  template <typename R>
  void RecordList(std::string_view key, std::optional<std::vector<R>>* out);

  struct Field {
    std::string key;
    std::function<void(Value&)> decode;
  };
  const std::vector<Field>& fields() const { return fields_; }
  const std::function<void(std::string_view, Value&)>& rest() const {
    return rest_;
  }

 private:
  std::vector<Field> fields_;
  std::function<void(std::string_view, Value&)> rest_;
};

// One JSON value being decoded. Handed to Custom decoders.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  virtual ~Value() = default;
  virtual Kind kind() = 0;

  // Each getter returns false and records a type failure naming `type`
  // when the value is of another kind (or does not fit).
  virtual bool GetString(std::string* out) = 0;
  virtual bool GetInt(int64_t* out) = 0;
  virtual bool GetBool(bool* out) = 0;
  // The value's JSON text, unchanged.
  virtual std::string RawJson() = 0;
  // Arranges for `out` to receive the value once the whole text has been
  // decoded: its JSON text (`raw`) or, for a string, its text (a value of
  // another kind is a type failure naming "string").
  virtual void Take(std::string* out, bool raw) = 0;
  // Decodes an object into the fields; a non-object is a type failure.
  virtual void DecodeObject(FieldSet& fields, std::string_view type) = 0;
  // Calls `element` for each member of an array; a non-array is a type
  // failure. Returns false when it was no array.
  virtual bool ForEachElement(std::function<void(Value&)> element,
                              std::string_view type) = 0;
  // Records a type failure for this value (the first one is kept).
  virtual void TypeFailure(std::string_view type) = 0;
};

template <typename R>
void FieldSet::Record(std::string_view key, R* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() == Value::Kind::kNull) return;
    FieldSet nested;
    out->DescribeJson(nested);
    v.DecodeObject(nested, R::kJsonName);
  });
}

template <typename R>
void FieldSet::RecordList(std::string_view key,
                          std::optional<std::vector<R>>* out) {
  Custom(key, [out](Value& v) {
    if (v.kind() == Value::Kind::kNull) {
      out->reset();
      return;
    }
    std::vector<R> items;
    bool is_array = v.ForEachElement(
        [&items](Value& element) {
          R& item = items.emplace_back();
          if (element.kind() == Value::Kind::kNull) return;
          FieldSet nested;
          item.DescribeJson(nested);
          element.DecodeObject(nested, R::kJsonName);
        },
        std::string("[]") + R::kJsonName);
    if (is_array) *out = std::move(items);
  });
}

// Decodes `text`, which must hold exactly one JSON value (white space
// around it allowed), into the fields. Fails with "unexpected end of JSON
// input" for empty or cut-off text, with a syntax message for malformed
// text (nothing is decoded then), and with a type message when a value has
// the wrong kind (after the other fields were set). A top-level null
// leaves every field alone.
Status DecodeFields(std::string_view text, FieldSet& fields,
                    std::string_view type);

// As DecodeFields, but decodes only the first JSON value in `text` and
// never looks at what follows it. Fails with "EOF" when `text` holds
// nothing but white space and with "unexpected EOF" when the value is not
// complete. Used for frames.
Status DecodeFirstFields(std::string_view text, FieldSet& fields,
                         std::string_view type);

template <typename R>
Status Decode(std::string_view text, R* out) {
  FieldSet fields;
  out->DescribeJson(fields);
  return DecodeFields(text, fields, R::kJsonName);
}

template <typename R>
Status DecodeFirst(std::string_view text, R* out) {
  FieldSet fields;
  out->DescribeJson(fields);
  return DecodeFirstFields(text, fields, R::kJsonName);
}

// As DecodeFields on the text in `*text`, which the decoder may change and
// whose buffer a TakeString or TakeRaw field may take over: afterwards
// `*text` is unspecified. Saves the copies of a large value.
Status DecodeFieldsTaking(std::string* text, FieldSet& fields,
                          std::string_view type);

template <typename R>
Status DecodeTaking(std::string* text, R* out) {
  FieldSet fields;
  out->DescribeJson(fields);
  return DecodeFieldsTaking(text, fields, R::kJsonName);
}

// Room that DecodeFirstInPlace needs after the text.
inline constexpr size_t kPadding = 64;

// As DecodeFirstFields, on a buffer of ours: the text is the first `length`
// bytes of `buffer`, which is grown to hold kPadding bytes after them and
// may be changed or taken over by a TakeString or TakeRaw field. Saves a
// copy of a large frame.
Status DecodeFirstInPlace(std::string* buffer, size_t length, FieldSet& fields,
                          std::string_view type);

}  // namespace brantel::json

#endif  // BRANTEL_BASE_JSON_H_
