// JSON writing for every record that crosses the browser channel, and for
// the host manifest.
//
// Writing. A record writes itself in a WriteJson method with a Writer:
//
//   void WriteJson(json::Writer& w) const {
//     w.BeginObject();
//     w.Key("ports"); w.OptStringList(ports);
//     w.EndObject();
//   }
//
// Output is compact; strings escape ", \, control characters, <, >, &,
// U+2028 and U+2029, and invalid UTF-8 is written as U+FFFD.
#ifndef BRANTEL_BASE_JSON_WRITER_H_
#define BRANTEL_BASE_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantel::json {

// Builds compact JSON. Commas are placed by the writer.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();
  // Writes `json`, which must be one valid JSON value, as it is.
  void Raw(std::string_view json);
  // Writes bytes as a Base64 string (standard alphabet, padded).
  void Bytes(std::span<const uint8_t> data);

  // Optional values: null when absent.
  void OptString(const std::optional<std::string>& text);
  void OptInt(const std::optional<int64_t>& value);
  void OptStringList(const std::optional<std::vector<std::string>>& list);
  void StringList(const std::vector<std::string>& list);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string with the escaping rules above.
void AppendQuoted(std::string* out, std::string_view text);

// Encodes a record with its WriteJson method.
template <typename R>
std::string Encode(const R& record) {
  Writer w;
  record.WriteJson(w);
  return w.Take();
}

// Lays out compact JSON with one member or element per line, `indent` per
// level, line feeds only, no line feed at the end. Empty objects and arrays
// stay {} and [].
std::string Indent(std::string_view compact, std::string_view indent = "  ");

}  // namespace brantel::json

#endif  // BRANTEL_BASE_JSON_WRITER_H_
