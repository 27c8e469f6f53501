// Builds DNS messages for the tests of the message parser and the browse.
#ifndef BRANTEL_PRINTER_DNS_FAKES_H_
#define BRANTEL_PRINTER_DNS_FAKES_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/dns.h"

namespace brantel::printer::dns::testutil {

// A message written record by record, names without compression unless a
// test writes raw bytes. Records go to the current section.
class Packet {
 public:
  // The values are the header offsets of the sections' record counts, which Count raises directly.
  enum Section { kAnswer = 6, kAuthority = 8, kAdditional = 10 };

  // The default flags have the top bit set, so the message counts as a response. All four counts
  // start at zero and grow as entries are added.
  explicit Packet(uint16_t flags = 0x8400)
      : bytes_{0,
               0,
               static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags),
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0} {}

  // Bytes are only appended, so sections must be chosen in the order answer, authority,
  // additional; otherwise the counts would not match the order of the records. The choice holds
  // until the next call.
  void InSection(Section s) { section_ = s; }

  // Must come before the first record, because the parser reads the questions straight after the
  // header. 4 is the offset of the question count.
  void Question(std::string_view name, uint16_t type) {
    PutName(name);
    Put16(type);
    Put16(kClassIn);
    Count(4);
  }
  // Each returns the offset of the record's owner name.
  size_t Ptr(std::string_view owner, std::string_view target, uint32_t ttl) {
    // Encoded apart from the packet because the data's length is written before the data.
    std::vector<uint8_t> data = Encode(target);
    return Record(owner, kTypePtr, ttl, data);
  }
  size_t Srv(std::string_view owner, std::string_view target, uint16_t port,
             uint32_t ttl) {
    // Four zero bytes for priority and weight, then the port with its high byte first.
    std::vector<uint8_t> data = {0,
                                 0,
                                 0,
                                 0,
                                 static_cast<uint8_t>(port >> 8),
                                 static_cast<uint8_t>(port)};
    std::vector<uint8_t> name = Encode(target);
    data.insert(data.end(), name.begin(), name.end());
    // 0x8000 sets the top bit of the class, which the parser has to remove again.
    return Record(owner, kTypeSrv, ttl, data, 0x8000);
  }
  size_t Txt(std::string_view owner, std::initializer_list<std::string> texts,
             uint32_t ttl) {
    std::vector<uint8_t> data;
    for (const std::string& t : texts) {
      // The length has one byte, so a text may have at most 255 bytes.
      data.push_back(static_cast<uint8_t>(t.size()));
      data.insert(data.end(), t.begin(), t.end());
    }
    return Record(owner, kTypeTxt, ttl, data);
  }
  size_t A(std::string_view owner, std::vector<uint8_t> addr, uint32_t ttl) {
    return Record(owner, kTypeA, ttl, addr, 0x8000);
  }
  size_t Aaaa(std::string_view owner, uint32_t ttl) {
    // The address fe80::1.
    std::vector<uint8_t> addr(16, 0);
    addr[0] = 0xfe;
    addr[1] = 0x80;
    addr[15] = 1;
    return Aaaa(owner, addr, ttl);
  }
  size_t Aaaa(std::string_view owner, std::vector<uint8_t> addr, uint32_t ttl) {
    return Record(owner, kTypeAaaa, ttl, addr, 0x8000);
  }
  size_t Other(std::string_view owner, uint16_t type,
               std::vector<uint8_t> data) {
    return Record(owner, type, 120, data);
  }
  // A record whose owner is given as raw wire bytes.
  size_t RawRecord(std::vector<uint8_t> owner, uint16_t type, uint32_t ttl,
                   std::vector<uint8_t> data) {
    size_t at = bytes_.size();
    // Written unchanged, so the owner can hold a compression pointer to an offset that an earlier
    // call returned.
    bytes_.insert(bytes_.end(), owner.begin(), owner.end());
    Fields(type, ttl, data, 0);
    return at;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // Length byte and bytes for each label, then the root's zero byte. An empty string encodes as
  // the root alone.
  static std::vector<uint8_t> Encode(std::string_view dotted) {
    std::vector<uint8_t> out;
    for (const std::string& label : NameFromDotted(dotted)) {
      out.push_back(static_cast<uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
  }
  void PutName(std::string_view dotted) {
    std::vector<uint8_t> n = Encode(dotted);
    bytes_.insert(bytes_.end(), n.begin(), n.end());
  }
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  void Count(int field) {
    // Reads and rewrites both bytes so that a carry works: 00 ff becomes 01 00.
    uint16_t n = static_cast<uint16_t>(bytes_[field] << 8 | bytes_[field + 1]);
    ++n;
    bytes_[field] = static_cast<uint8_t>(n >> 8);
    bytes_[field + 1] = static_cast<uint8_t>(n);
  }
  size_t Record(std::string_view owner, uint16_t type, uint32_t ttl,
                const std::vector<uint8_t>& data, uint16_t flush = 0) {
    // Taken before the owner is written, so a pointer to it leads to the owner's first label.
    size_t at = bytes_.size();
    PutName(owner);
    Fields(type, ttl, data, flush);
    return at;
  }
  void Fields(uint16_t type, uint32_t ttl, const std::vector<uint8_t>& data,
              uint16_t flush) {
    Put16(type);
    // With `flush` 0x8000 the class goes out as 80 01, otherwise as 00 01.
    Put16(static_cast<uint16_t>(kClassIn | flush));
    Put16(static_cast<uint16_t>(ttl >> 16));
    Put16(static_cast<uint16_t>(ttl));
    Put16(static_cast<uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // Counting here covers both Record and RawRecord, which end in this function.
    Count(section_);
  }

  std::vector<uint8_t> bytes_;
  int section_ = kAnswer;
};

}  // namespace brantel::printer::dns::testutil

#endif  // BRANTEL_PRINTER_DNS_FAKES_H_
