// Fuzzes the scale packet framing and the weight-field readers with
// arbitrary received bytes and arbitrary configuration numbers, checking
// that they never read outside the data and that their results agree with
// each other.
//
// Input layout: byte 0 picks the start character, byte 1 the end
// character, byte 2 the weight position, byte 3 the weight length (each
// from a table of ordinary and extreme values, or the byte itself); the
// rest is the data received from the scale.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/utf8.h"
#include "scale/packet.h"

namespace {

using brantel::scale::FindChar;
using brantel::scale::FindPacket;
using brantel::scale::ParseIpText;
using brantel::scale::ParseSerialPacket;
using brantel::scale::WeightReading;
namespace strconv = brantel::strconv;

void Check(bool ok) {
  if (!ok) std::abort();
}

int64_t CharCode(uint8_t b) {
  constexpr int64_t kCodes[] = {13,     10,      2,       3,  0xB0, 0xA3,
                                0xFFFD, 0x1F600, 0x10FFFF, -1, 0xD800,
                                0x110000, INT64_MAX, INT64_MIN, 0, 0x7F};
  if (b < 16) return kCodes[b];
  return b;
}

int64_t FieldNumber(uint8_t b) {
  constexpr int64_t kNumbers[] = {INT64_MAX, INT64_MIN, INT64_MAX - 2, -1};
  if (b >= 252) return kNumbers[b - 252];
  return b % 32;
}

bool IsSubstring(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() &&
         inner.data() + inner.size() <= outer.data() + outer.size();
}

// The field readers agree with each other and with the integer reader.
void CheckReading(const WeightReading& r, std::string_view source,
                  std::string_view prefix) {
  if (r.value) {
    Check(r.text.has_value());
    Check(source.find(*r.text) != std::string_view::npos);
    brantel::Result<int64_t> again =
        strconv::ParseInt(std::to_string(*r.value));
    Check(again && *again == *r.value);
  }
  if (r.text && !r.value) {
    const std::string& error = r.value.error().message();
    Check(std::string_view(error).substr(0, prefix.size()) == prefix);
    Check(error.find("strconv.ParseInt: parsing \"") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t start = CharCode(data[0]);
  const int64_t end = CharCode(data[1]);
  const int64_t position = FieldNumber(data[2]);
  const int64_t length = FieldNumber(data[3]);
  std::string_view received(reinterpret_cast<const char*>(data + 4),
                            size - 4);

  if (auto match = FindChar(received, start)) {
    Check(match->pos + match->size <= received.size());
    Check(match->size >= 1 && match->size <= 4);
  }
  std::optional<std::string_view> packet = FindPacket(received, start, end);
  if (packet) Check(IsSubstring(received, *packet));

  CheckReading(ParseSerialPacket(packet, position, length),
               packet.value_or(""), "");
  CheckReading(ParseIpText(received, position, length), received,
               "parseInt error: ");

  std::string_view trimmed = strconv::TrimSpace(received);
  Check(IsSubstring(received, trimmed));
  Check(strconv::TrimSpace(trimmed) == trimmed);

  std::string quoted = strconv::Quote(received);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  Check(brantel::utf8::IsValid(quoted));
  return 0;
}
