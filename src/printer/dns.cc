/*
 * Turns DNS wire bytes into a Message, builds a one-question query, and renders names and texts
 * with escapes. Parse passes an empty Message to ParseInto, which moves one Reader through the
 * header, the questions and the records, and calls ReadData for the part of a record that depends
 * on its type. These helpers return nullptr on success or a fixed fault text, which Parse turns
 * into a failed Result, so a half-filled Message is not handed out. Labels stay raw bytes until a
 * Present function escapes them.
 */
#include "printer/dns.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/big_endian.h"

namespace brantel::printer::dns {
namespace {

// The packet reader, with DNS names.
class Reader : public BigEndianReader {
 public:
  using BigEndianReader::BigEndianReader;

  // Reads a name at the current position, following compression pointers
  // only to earlier offsets. Leaves the position after the name's bytes in
  // place (after the first pointer, if any).
  const char* ReadName(Name* out) {
    out->clear();
    std::span<const uint8_t> packet = data();
    // The walk uses its own cursor, so the reader's position changes only at the Seek on success.
    size_t at = pos();
    size_t resume = 0;  // where to continue after the first jump
    bool jumped = false;
    int jumps = 0;
    size_t wire_length = 1;  // the root's zero byte
    // Every jump must land before the start of the labels read before it,
    // which rules out loops; the limit bounds the work on long chains.
    size_t lowest_start = at;
    for (;;) {
      if (at >= packet.size()) return "truncated name";
      uint8_t len = packet[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= packet.size()) return "truncated name";
        // The low 14 bits of the two bytes are an offset from the start of the packet: c0 0c gives
        // 12.
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | packet[at + 1];
        // Targets must strictly fall. A name at 40 may jump to 12, but the next pointer must then
        // go below 12, even if labels were read forward from there in between.
        if (target >= lowest_start) return "compression loop";
        if (++jumps > kMaxJumps) return "too many compression pointers";
        if (!jumped) {
          // A pointer ends the name where it stands, so reading resumes after its two bytes. Later
          // pointers lie elsewhere in the packet and must not change this.
          resume = at + 2;
          jumped = true;
        }
        at = target;
        lowest_start = target;
        continue;
      }
      if ((len & 0xc0) != 0) return "bad label type";
      if (len == 0) {
        Seek(jumped ? resume : at + 1);
        return nullptr;
      }
      // Counts the expanded name, not the bytes in place: a pointer adds nothing, but the labels
      // it leads to do. Four labels of 63 bytes make 1 + 4 * 64 = 257 and are refused before the
      // fourth is copied.
      wire_length += 1 + len;
      if (wire_length > kMaxNameLength) return "name too long";
      // A label that ends exactly at the packet's end passes here; the next round then finds no
      // length byte and fails.
      if (at + 1 + len > packet.size()) return "truncated name";
      out->emplace_back(reinterpret_cast<const char*>(packet.data() + at + 1),
                        len);
      at += 1 + len;
    }
  }
};

// Reads the data of one record that ends at `end`.
const char* ReadData(Reader& r, size_t end, Record* rec) {
  switch (rec->type) {
    case kTypePtr:
      // ReadName is bounded by the packet, not by `end`; the comparison after the switch catches a
      // name that stops elsewhere.
      if (const char* f = r.ReadName(&rec->target)) return f;
      break;
    case kTypeSrv: {
      // Priority and weight are read to get past them and are not kept.
      uint16_t priority, weight;
      if (!r.U16(&priority) || !r.U16(&weight) || !r.U16(&rec->port)) {
        return "truncated record";
      }
      if (r.pos() > end) return "truncated record";
      if (const char* f = r.ReadName(&rec->target)) return f;
      break;
    }
    case kTypeTxt:
      // Empty data gives no texts, while a zero length byte gives one empty text. The length is
      // held against `end`, so a text can't run on into the next record.
      while (r.pos() < end) {
        uint8_t len;
        std::string_view text;
        if (!r.U8(&len) || r.pos() + len > end || !r.Bytes(len, &text)) {
          return "truncated text";
        }
        rec->texts.emplace_back(text);
      }
      break;
    case kTypeA:
    case kTypeAaaa: {
      size_t want = rec->type == kTypeA ? 4 : 16;
      // The subtraction can't wrap: the caller passes `end` as the current position plus the data
      // length.
      if (end - r.pos() != want) return "bad address length";
      std::string_view bytes;
      if (!r.Bytes(want, &bytes)) return "truncated record";
      rec->address.assign(bytes.begin(), bytes.end());
      break;
    }
    default:
      r.Seek(end);
      break;
  }
  // Holds for every type: the data must be used up exactly, or the next record would be read from
  // the wrong place.
  if (r.pos() != end) return "record data length mismatch";
  return nullptr;
}

// Three digits with leading zeros, so a digit that follows can't be taken as part of the number: 7
// gives \007, 195 gives \195.
void AppendDecimalEscape(std::string* out, uint8_t b) {
  out->push_back('\\');
  out->push_back(static_cast<char>('0' + b / 100));
  out->push_back(static_cast<char>('0' + b / 10 % 10));
  out->push_back(static_cast<char>('0' + b % 10));
}

const char* ParseInto(std::span<const uint8_t> packet, Message& msg) {
  Reader r(packet);
  uint16_t counts[4];
  // The || chain reads the fields in wire order and stops at the first that is missing. The counts
  // are questions, answers, authority and additional records.
  if (!r.U16(&msg.id) || !r.U16(&msg.flags) || !r.U16(&counts[0]) ||
      !r.U16(&counts[1]) || !r.U16(&counts[2]) || !r.U16(&counts[3])) {
    return "truncated header";
  }
  for (int i = 0; i < counts[0]; ++i) {
    Name name;
    if (const char* f = r.ReadName(&name)) return f;
    // Steps over the question's type and class, two bytes each.
    if (!r.Skip(4)) return "truncated question";
  }
  size_t total = size_t{counts[1]} + counts[2] + counts[3];
  // A record takes at least 11 bytes: no count can promise more records
  // than the packet holds.
  if (total > r.left() / 11) return "truncated record";
  // Comes after the check above, so the packet's size and not its claimed counts limits this
  // allocation.
  msg.records.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    Record rec;
    if (const char* f = r.ReadName(&rec.owner)) return f;
    uint16_t rdlength;
    if (!r.U16(&rec.type) || !r.U16(&rec.rclass) || !r.U32(&rec.ttl) ||
        !r.U16(&rdlength)) {
      return "truncated record";
    }
    rec.rclass &= 0x7fff;
    // Must precede ReadData, which relies on `end` lying inside the packet when it seeks there.
    if (rdlength > r.left()) return "truncated record";
    if (const char* f = ReadData(r, r.pos() + rdlength, &rec)) return f;
    msg.records.push_back(std::move(rec));
  }
  return nullptr;
}

}  // namespace

Result<Message> Parse(std::span<const uint8_t> packet) {
  Message msg;
  if (const char* fault = ParseInto(packet, msg)) return Fail(fault);
  return msg;
}

std::vector<uint8_t> BuildQuery(const Name& name, uint16_t type) {
  // The twelve header bytes; the 1 is the low byte of the question count.
  std::vector<uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : name) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(0);
  out.push_back(kClassIn);
  return out;
}

Name NameFromDotted(std::string_view dotted) {
  Name name;
  // A trailing dot leaves `dotted` empty, which ends the loop without adding an empty label. Empty
  // input gives the root.
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    name.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

std::string PresentLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    // Plain char may be signed; as uint8_t, 0xc3 compares as 195 and not as a negative number.
    auto b = static_cast<uint8_t>(c);
    switch (c) {
      case '.':
      case ' ':
      case '\'':
      case '@':
      case ';':
      case '(':
      case ')':
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        // Goes on with the next character of the for loop, past the range test below, which would
        // append `c` a second time.
        continue;
      default:
        break;
    }
    if (b < 0x20 || b > 0x7e) {
      AppendDecimalEscape(&out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PresentName(const Name& name) {
  if (name.empty()) return ".";
  std::string out;
  for (const std::string& label : name) {
    out += PresentLabel(label);
    out.push_back('.');
  }
  return out;
}

std::string PresentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    // Spaces and dots stay as they are here, unlike in PresentLabel.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b > 0x7e) {
      AppendDecimalEscape(&out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool NameEquals(const Name& a, const Name& b) {
  // Besides being quick, this keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualFoldAscii(a[i], b[i])) return false;
  }
  return true;
}

bool NameEndsWith(const Name& name, const Name& suffix) {
  if (name.size() < suffix.size()) return false;
  // Lines up the last labels; the size check above keeps this from wrapping. Whole labels are
  // compared, so "_ipps" does not end with "_ipp", and an empty suffix matches every name.
  size_t off = name.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (!EqualFoldAscii(name[off + i], suffix[i])) return false;
  }
  return true;
}

}  // namespace brantel::printer::dns
