/*
 * Converts between IPP messages in wire form and a Message made of groups, attributes and values,
 * and gives status codes their names. Encode checks the whole Message before it writes a byte.
 * Decode walks the input tag by tag, keeping the open group, because values without a name belong
 * to that group's latest attribute. It charges a Budget before it stores a group, an attribute or
 * a value, so the caller's limit stops a message that would grow too large. Both report failures
 * as texts that begin with "ipp:".
 */
#include "printer/ipp.h"

#include <string>
#include <vector>

#include "base/big_endian.h"

namespace brantel::ipp {
namespace {

// High byte first, as BigEndianReader reads it back in Decode: 0x0102 becomes 01 02.
void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

void PutU32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>((v >> 16) & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
  out->push_back(static_cast<char>(v & 0xff));
}

std::string Hex2(uint8_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'0', 'x', kHex[v >> 4], kHex[v & 0xf]};
}

// The failure "ipp: <what> at offset <offset>".
std::unexpected<Error> At(std::string_view what, size_t offset) {
  return Fail("ipp: " + std::string(what) + " at offset " +
              std::to_string(offset));
}

// The length a value of a fixed-size kind must have; 0 for the others.
size_t FixedLength(uint8_t tag) {
  // Decode takes 0 as "no fixed length", so a tag without a case here passes with a value of
  // whatever length.
  switch (tag) {
    case kInteger:
    case kEnum:
      return 4;
    case kBoolean:
      return 1;
    case kDateTime:
      return 11;
    case kResolution:
      return 9;
    case kRangeOfInteger:
      return 8;
    default:
      return 0;
  }
}

// "16 MiB", or "1000 bytes" for a size of no whole mebibytes.
std::string SizeText(size_t bytes) {
  // Zero is excluded because it divides evenly and would read "0 MiB". 16777216 gives "16 MiB",
  // while 1572864, one and a half mebibytes, is given in bytes.
  if (bytes != 0 && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

// The memory a message being decoded may still take. Its vectors grow only
// through Room, which counts the larger array before making it, so that
// the old and the new array are both counted while both exist.
class Budget {
 public:
  explicit Budget(size_t limit) : left_(limit) {}

  // Counts `bytes` (a name or a value); false when they do not fit.
  bool Take(size_t bytes) {
    // Comparing before subtracting keeps `left_` from wrapping around to a huge allowance.
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

  // Makes room for one more element in `v`; false when it does not fit.
  template <typename T>
  bool Room(std::vector<T>& v) {
    // Spare capacity was charged when it was made, so filling it costs nothing more.
    if (v.size() < v.capacity()) return true;
    size_t capacity = v.capacity() == 0 ? 1 : 2 * v.capacity();
    // Dividing the allowance, instead of multiplying the capacity, avoids an overflow in the
    // comparison.
    if (capacity > left_ / sizeof(T)) return false;
    left_ -= capacity * sizeof(T);
    size_t old = v.capacity() * sizeof(T);
    // Moves the elements when the array grows, so pointers and references into `v` are no longer
    // valid after Room.
    v.reserve(capacity);
    // The old array is gone now and its charge comes back. Growing from 4 to 8 elements of 32
    // bytes takes 256 and returns 128, so 384 are counted while both arrays exist and 256
    // afterwards.
    left_ += old;
    return true;
  }

 private:
  size_t left_;
};

}  // namespace

Value Value::String(uint8_t tag, std::string_view text) {
  return Value{tag, std::string(text)};
}

Value Value::Integer(uint8_t tag, int32_t number) {
  Value v{tag, {}};
  // The cast keeps the two's complement bits, so -1 is stored as ff ff ff ff and AsInteger gets -1
  // back.
  PutU32(&v.data, static_cast<uint32_t>(number));
  return v;
}

Value Value::Boolean(bool flag) {
  // The count makes this one byte even for false; a zero byte given as a C string would yield an
  // empty value.
  return Value{kBoolean, std::string(1, flag ? '\x01' : '\x00')};
}

std::optional<int32_t> Value::AsInteger() const {
  // The length is checked too, because a Value can be made with an integer tag and data of another
  // size, for instance through String.
  if ((tag != kInteger && tag != kEnum) || data.size() != 4) {
    return std::nullopt;
  }
  uint32_t v = 0;
  // Without the cast to uint8_t, a byte of 0x80 or more could be sign-extended and set the bits
  // above it. 00 00 02 77 gives 631.
  for (char c : data) v = v << 8 | static_cast<uint8_t>(c);
  return static_cast<int32_t>(v);
}

Attribute Attribute::String(uint8_t tag, std::string_view name,
                            std::string_view text) {
  return Attribute{std::string(name), {Value::String(tag, text)}};
}

const Attribute* Group::Find(std::string_view name) const {
  // The first of several attributes with the same name wins. The pointer leads into `attributes`
  // and lasts until that vector changes.
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Result<std::string> Encode(const Message& message) {
  // The checks form a pass of their own, so the writing below can't fail and its casts to 16 bits
  // lose nothing.
  for (const Group& group : message.groups) {
    // Allows 0x01 to 0x0f except the end tag, the same tags that open a group in Decode.
    if (group.tag == 0 || group.tag == kEndOfAttributes || group.tag > 0x0f) {
      return Fail("ipp: " + Hex2(group.tag) + " is no group tag");
    }
    for (const Attribute& a : group.attributes) {
      // On the wire an empty name marks an additional value, so this attribute would merge into
      // the one before it.
      if (a.name.empty()) return Fail("ipp: attribute without a name");
      if (a.name.size() > kMaxFieldLength) {
        return Fail("ipp: attribute name of " + std::to_string(a.name.size()) +
                    " bytes is longer than 32767 bytes");
      }
      // The name is written along with the first value; without values the attribute would
      // silently vanish from the output.
      if (a.values.empty()) {
        return Fail("ipp: attribute " + a.name + " has no value");
      }
      for (const Value& v : a.values) {
        // Decode would take such a tag for the start of a group or the end of the attributes.
        if (v.tag < 0x10) {
          return Fail("ipp: value of attribute " + a.name +
                      " has no value tag");
        }
        if (v.data.size() > kMaxFieldLength) {
          return Fail("ipp: value of attribute " + a.name + " is " +
                      std::to_string(v.data.size()) +
                      " bytes long, longer than 32767 bytes");
        }
      }
    }
  }

  std::string out;
  out.push_back(static_cast<char>(message.version_major));
  out.push_back(static_cast<char>(message.version_minor));
  PutU16(&out, message.code);
  PutU32(&out, message.request_id);
  for (const Group& group : message.groups) {
    // A group without attributes is still written, as its tag alone.
    out.push_back(static_cast<char>(group.tag));
    for (const Attribute& a : group.attributes) {
      bool first = true;
      for (const Value& v : a.values) {
        out.push_back(static_cast<char>(v.tag));
        if (first) {
          PutU16(&out, static_cast<uint16_t>(a.name.size()));
          out.append(a.name);
          first = false;
        } else {
          PutU16(&out, 0);  // an additional value of the same attribute
        }
        PutU16(&out, static_cast<uint16_t>(v.data.size()));
        out.append(v.data);
      }
    }
  }
  out.push_back(static_cast<char>(kEndOfAttributes));
  return out;
}

// Stops right after the end-of-attributes tag and leaves what follows unread; `size`, which may be
// null, receives the length up to there, so the caller can find the rest. `max_memory` bounds the
// vectors' arrays plus the bytes of names and values.
Result<Message> Decode(std::string_view data, size_t* size, size_t max_memory) {
  BigEndianReader r(data);
  Message m;
  Budget budget(max_memory);
  auto too_large = [max_memory](size_t at) {
    return At("decoded message larger than " + SizeText(max_memory), at);
  };
  if (!r.U8(&m.version_major) || !r.U8(&m.version_minor) || !r.U16(&m.code) ||
      !r.U32(&m.request_id)) {
    return Fail("ipp: message of " + std::to_string(data.size()) +
                " bytes is shorter than its 8-byte header");
  }
  // Points into m.groups. It stays valid between group tags because that vector grows nowhere
  // else, and it is set anew after each growth.
  Group* group = nullptr;
  while (true) {
    // Errors in a group or attribute name the offset of its tag, not the byte where reading
    // stopped.
    size_t tag_at = r.pos();
    uint8_t tag;
    // The end tag is required: input that simply runs out after a complete attribute is an error.
    if (!r.U8(&tag)) return At("no end-of-attributes tag", tag_at);
    if (tag == kEndOfAttributes) break;
    if (tag < 0x10) {
      if (tag == 0) return At("reserved delimiter tag 0x00", tag_at);
      // Asking first makes sure push_back finds capacity already charged and doesn't allocate an
      // array of its own.
      if (!budget.Room(m.groups)) return too_large(tag_at);
      m.groups.push_back(Group{tag, {}});
      group = &m.groups.back();
      continue;
    }
    // An attribute, or an additional value of the one before it.
    if (group == nullptr) return At("attribute outside a group", tag_at);
    uint16_t name_length;
    std::string_view name;
    uint16_t value_length;
    std::string_view value;
    if (!r.U16(&name_length)) return At("attribute cut short", tag_at);
    // Lengths from 0x8000 up would be negative as signed 16-bit numbers. They are refused before
    // the bytes are read, so this fault is reported even when the input is also too short.
    if (name_length > kMaxFieldLength)
      return At("negative name length", tag_at);
    if (!r.Bytes(name_length, &name) || !r.U16(&value_length)) {
      return At("attribute cut short", tag_at);
    }
    if (value_length > kMaxFieldLength) {
      return At("negative value length", tag_at);
    }
    if (!r.Bytes(value_length, &value)) return At("value cut short", tag_at);
    size_t fixed = FixedLength(tag);
    if (fixed != 0 && value.size() != fixed) {
      return At("value of " + std::to_string(value.size()) +
                    " bytes where its tag needs " + std::to_string(fixed),
                tag_at);
    }
    if (name_length == 0) {
      // A new group has no attribute to continue, so a nameless value can't reach back into the
      // group before it.
      if (group->attributes.empty()) {
        return At("additional value without an attribute", tag_at);
      }
      std::vector<Value>& values = group->attributes.back().values;
      if (!budget.Room(values) || !budget.Take(value.size())) {
        return too_large(tag_at);
      }
      // The value keeps its own tag, which may differ from that of the attribute's first value.
      values.push_back(Value{tag, std::string(value)});
    } else {
      if (!budget.Room(group->attributes) ||
          !budget.Take(name.size() + value.size())) {
        return too_large(tag_at);
      }
      // Added before its value is stored, since Room needs the attribute's own vector. If that
      // fails, the incomplete attribute goes away with `m`.
      Attribute& a = group->attributes.emplace_back();
      a.name = std::string(name);
      if (!budget.Room(a.values)) return too_large(tag_at);
      a.values.push_back(Value{tag, std::string(value)});
    }
  }
  // Reached on success alone; after a failure `*size` is untouched.
  if (size != nullptr) *size = r.pos();
  return m;
}

std::string StatusText(uint16_t code) {
  struct Entry {
    uint16_t code;
    const char* text;
  };
  // The search takes the first match and does not rely on the order of the entries.
  static constexpr Entry kTexts[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0003, "successful-ok-ignored-subscriptions"},
      {0x0004, "successful-ok-ignored-notifications"},
      {0x0005, "successful-ok-too-many-events"},
      {0x0006, "successful-ok-but-cancel-subscription"},
      {0x0007, "successful-ok-events-complete"},
      {0x0200, "redirection-other-site"},
      {0x0280, "cups-see-other"},
      {0x0400, "client-error-bad-request"},
      {0x0401, "client-error-forbidden"},
      {0x0402, "client-error-not-authenticated"},
      {0x0403, "client-error-not-authorized"},
      {0x0404, "client-error-not-possible"},
      {0x0405, "client-error-timeout"},
      {0x0406, "client-error-not-found"},
      {0x0407, "client-error-gone"},
      {0x0408, "client-error-request-entity-too-large"},
      {0x0409, "client-error-request-value-too-long"},
      {0x040a, "client-error-document-format-not-supported"},
      {0x040b, "client-error-attributes-or-values-not-supported"},
      {0x040c, "client-error-uri-scheme-not-supported"},
      {0x040d, "client-error-charset-not-supported"},
      {0x040e, "client-error-conflicting-attributes"},
      {0x040f, "client-error-compression-not-supported"},
      {0x0410, "client-error-compression-error"},
      {0x0411, "client-error-document-format-error"},
      {0x0412, "client-error-document-access-error"},
      {0x0413, "client-error-attributes-not-settable"},
      {0x0414, "client-error-ignored-all-subscriptions"},
      {0x0415, "client-error-too-many-subscriptions"},
      {0x0416, "client-error-ignored-all-notifications"},
      {0x0417, "client-error-print-support-file-not-found"},
      {0x0418, "client-error-document-password-error"},
      {0x0419, "client-error-document-permission-error"},
      {0x041a, "client-error-document-security-error"},
      {0x041b, "client-error-document-unprintable-error"},
      {0x041c, "client-error-account-info-needed"},
      {0x041d, "client-error-account-closed"},
      {0x041e, "client-error-account-limit-reached"},
      {0x041f, "client-error-account-authorization-failed"},
      {0x0420, "client-error-not-fetchable"},
      {0x0500, "server-error-internal-error"},
      {0x0501, "server-error-operation-not-supported"},
      {0x0502, "server-error-service-unavailable"},
      {0x0503, "server-error-version-not-supported"},
      {0x0504, "server-error-device-error"},
      {0x0505, "server-error-temporary-error"},
      {0x0506, "server-error-not-accepting-jobs"},
      {0x0507, "server-error-busy"},
      {0x0508, "server-error-job-canceled"},
      {0x0509, "server-error-multiple-document-jobs-not-supported"},
      {0x050a, "server-error-printer-is-deactivated"},
      {0x050b, "server-error-too-many-jobs"},
      {0x050c, "server-error-too-many-documents"},
  };
  for (const Entry& e : kTexts) {
    if (e.code == code) return e.text;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  // Four digits from the highest down, with leading zeros, for a code that has no entry: 0x0123
  // gives "0x0123".
  for (int shift = 12; shift >= 0; shift -= 4) {
    text.push_back(kHex[(code >> shift) & 0xf]);
  }
  return text;
}

}  // namespace brantel::ipp
