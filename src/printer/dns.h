// DNS messages as multicast DNS carries them (RFC 1035, RFC 6762): the
// parser of received messages, the query builder, and the presentation
// form of names and texts.
//
// The parser reads packets from anyone on the local network. It checks
// every length against the packet, follows compression pointers only
// backwards (so never into a loop) and at most kMaxJumps times per name,
// refuses names longer than 255 bytes, and fails for the whole packet at
// the first fault.
#ifndef BRANTEL_PRINTER_DNS_H_
#define BRANTEL_PRINTER_DNS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brantel::printer::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kClassIn = 1;

inline constexpr size_t kMaxNameLength = 255;  // wire form, root included
inline constexpr int kMaxJumps = 32;

// A domain name as its labels, each the label's raw bytes. The root is
// the empty list.
using Name = std::vector<std::string>;

// One resource record. Which of the data fields are set depends on type;
// records of other types keep only owner, type, class and TTL.
struct Record {
  Name owner;
  uint16_t type = 0;
  uint16_t rclass = 0;  // without the cache-flush bit
  uint32_t ttl = 0;     // seconds
  Name target;          // PTR: the name pointed to; SRV: the target host
  uint16_t port = 0;    // SRV
  std::vector<std::string> texts;  // TXT: the strings, raw, in order
  std::vector<uint8_t> address;    // A: 4 bytes; AAAA: 16 bytes
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  // The answer, authority and additional records together, in that order.
  std::vector<Record> records;

  bool IsResponse() const { return (flags & 0x8000) != 0; }
  int Opcode() const { return (flags >> 11) & 0xf; }
  int Rcode() const { return flags & 0xf; }
};

// Parses one received message. Questions are skipped. A malformed packet
// fails with a short text naming the fault ("truncated record",
// "compression loop", ...).
Result<Message> Parse(std::span<const uint8_t> packet);

// A query with identifier 0, no flags (so RD clear) and one question for
// `name`, `type`, class IN (the unicast-response bit clear). `name` must
// have labels of 1 to 63 bytes.
std::vector<uint8_t> BuildQuery(const Name& name, uint16_t type);

// "_ipp._tcp.local." -> {"_ipp", "_tcp", "local"}. Takes plain dotted
// names without escapes; a trailing dot is optional.
Name NameFromDotted(std::string_view dotted);

// Label bytes in presentation form: '.', ' ', '\'', '@', ';', '(', ')',
// '"' and '\\' behind a backslash, a byte outside printable ASCII as a
// backslash and three decimal digits.
std::string PresentLabel(std::string_view label);

// The name's labels in presentation form, each followed by a dot; the
// root is ".".
std::string PresentName(const Name& name);

// A TXT string in presentation form: '"' and '\\' behind a backslash, a
// byte outside printable ASCII as a backslash and three decimal digits.
std::string PresentText(std::string_view text);

// Names compared as DNS compares them: ASCII letters without case.
bool NameEquals(const Name& a, const Name& b);
// True when the last labels of `name` equal `suffix`.
bool NameEndsWith(const Name& name, const Name& suffix);

}  // namespace brantel::printer::dns

#endif  // BRANTEL_PRINTER_DNS_H_
