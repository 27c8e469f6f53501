// IPP messages as RFC 8010 encodes them: a version, an operation id (in a
// request) or a status code (in a response), a request id, and attribute
// groups of attributes, each with one or more values, ended by the
// end-of-attributes tag. Whatever follows that tag (a request's document)
// is not part of the message.
//
// The codec is generic: it knows the layout, not the meaning of operations
// or attributes. Values are kept as their encoded bytes with their value
// tags; helpers build and read the common kinds. Collections are read
// flat: their member and end tags appear as further values of the
// attribute that opened them.
#ifndef BRANTEL_PRINTER_IPP_H_
#define BRANTEL_PRINTER_IPP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brantel::ipp {

// Delimiter tags: the start of an attribute group, or the end.
inline constexpr uint8_t kOperationAttributes = 0x01;
inline constexpr uint8_t kJobAttributes = 0x02;
inline constexpr uint8_t kEndOfAttributes = 0x03;
inline constexpr uint8_t kPrinterAttributes = 0x04;
inline constexpr uint8_t kUnsupportedAttributes = 0x05;

// Value tags.
inline constexpr uint8_t kUnsupported = 0x10;
inline constexpr uint8_t kUnknown = 0x12;
inline constexpr uint8_t kNoValue = 0x13;
inline constexpr uint8_t kInteger = 0x21;
inline constexpr uint8_t kBoolean = 0x22;
inline constexpr uint8_t kEnum = 0x23;
inline constexpr uint8_t kOctetString = 0x30;
inline constexpr uint8_t kDateTime = 0x31;
inline constexpr uint8_t kResolution = 0x32;
inline constexpr uint8_t kRangeOfInteger = 0x33;
inline constexpr uint8_t kBeginCollection = 0x34;
inline constexpr uint8_t kTextWithLanguage = 0x35;
inline constexpr uint8_t kNameWithLanguage = 0x36;
inline constexpr uint8_t kEndCollection = 0x37;
inline constexpr uint8_t kTextWithoutLanguage = 0x41;
inline constexpr uint8_t kNameWithoutLanguage = 0x42;
inline constexpr uint8_t kKeyword = 0x44;
inline constexpr uint8_t kUri = 0x45;
inline constexpr uint8_t kUriScheme = 0x46;
inline constexpr uint8_t kCharset = 0x47;
inline constexpr uint8_t kNaturalLanguage = 0x48;
inline constexpr uint8_t kMimeMediaType = 0x49;
inline constexpr uint8_t kMemberAttrName = 0x4a;

// Operation ids used by this program.
inline constexpr uint16_t kPrintJob = 0x0002;
inline constexpr uint16_t kCupsGetPrinters = 0x4002;

// The status code of complete success.
inline constexpr uint16_t kSuccessfulOk = 0x0000;

// Whether `code` is one of success: successful-ok and its variants
// (successful-ok-ignored-or-substituted-attributes and the others), the
// codes 0x0000 to 0x00ff (RFC 8011 section B.1.2).
constexpr bool IsSuccessful(uint16_t code) { return code <= 0x00ff; }

// The longest name or value the format's signed 16-bit lengths can carry.
inline constexpr size_t kMaxFieldLength = 32767;

// One value: its tag and its encoded bytes (the UTF-8 text of a string
// kind, 4 big-endian bytes of an integer or enum, 1 byte of a boolean).
struct Value {
  uint8_t tag = 0;
  std::string data;

  static Value String(uint8_t tag, std::string_view text);
  static Value Integer(uint8_t tag, int32_t number);  // kInteger or kEnum
  static Value Boolean(bool flag);

  // The number of an integer or enum value; none for other kinds.
  std::optional<int32_t> AsInteger() const;
};

// An attribute: a name and one or more values (the first and its
// additional values).
struct Attribute {
  std::string name;
  std::vector<Value> values;

  // One value of the kind `tag` holding `text`.
  static Attribute String(uint8_t tag, std::string_view name,
                          std::string_view text);
};

struct Group {
  uint8_t tag = kOperationAttributes;  // the group's delimiter tag
  std::vector<Attribute> attributes;

  // The first attribute called `name`, or null.
  const Attribute* Find(std::string_view name) const;
};

struct Message {
  uint8_t version_major = 2;
  uint8_t version_minor = 0;
  uint16_t code = 0;  // operation id of a request, status code of a response
  uint32_t request_id = 1;
  std::vector<Group> groups;
};

// Returns the encoding of `message` and its end-of-attributes tag. Fails on
// a group tag that is no group tag, a name or value longer than
// kMaxFieldLength bytes, an attribute without a name or without a value, or
// a value without a value tag.
Result<std::string> Encode(const Message& message);

// The most memory a decoded message may take by default. A byte of the
// encoding can become a group of 32 bytes, an attribute of five bytes one
// of over a hundred: the memory is bounded by itself, not through the
// size of the data. Far more than the answers this program asks for
// need, a CUPS listing of thousands of printers included.
inline constexpr size_t kMaxDecodedMemory = size_t{16} << 20;

// Decodes the message at the start of `data`, up to and including its
// end-of-attributes tag, and sets `*size` (if given) to the number of bytes
// the message took. Whatever follows is not read. A failure names the
// offset where the data stopped making sense, and leaves `*size` as it was.
// Never reads outside `data`. Refused: data shorter than the 8 header bytes,
// a missing end tag, an attribute or length that runs past the data, a
// negative length, a value tag or group tag where none may stand, an
// additional value with no attribute before it, an integer, enum, boolean,
// date, resolution or range of the wrong length, and a message whose
// groups, attributes and values would take more than `max_memory` bytes
// ("ipp: decoded message larger than 16 MiB at offset N"), counting each
// vector's array at its capacity, the old and the new one while both
// exist, and the bytes of every name and value.
Result<Message> Decode(std::string_view data, size_t* size = nullptr,
                       size_t max_memory = kMaxDecodedMemory);

// The keyword IPP registers for a status code, or "0x" and four lower-case
// hexadecimal digits for a code it has none for here.
std::string StatusText(uint16_t code);

}  // namespace brantel::ipp

#endif  // BRANTEL_PRINTER_IPP_H_
