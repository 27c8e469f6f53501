/*
 * Checks the IPP encoder, the decoder and the status texts against bytes written out by hand and
 * exact error texts. Field and Attr build the wire form without calling Encode, so an error in
 * Encode can't hide in the expected data. PrintJob supplies the request for the encoding tests and
 * the round trip, and SampleResponse the bytes for the full decode and the truncation test.
 * FailureText turns each Result into a string, so that success and failure are compared in the
 * same way and a failing check prints the error.
 */
#include "printer/ipp.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel::ipp {
namespace {

// The failure text of `result`, or "" when it holds a value.
template <typename T>
std::string FailureText(const Result<T>& result) {
  return result ? "" : result.error().message();
}

// Bytes of a 16-bit big-endian length followed by `text`.
std::string Field(std::string_view text) {
  std::string out;
  // The high byte goes first: the 18 bytes of "attributes-charset" give 0x00 0x12. Only the low 16
  // bits of the size are kept, so the text has to be shorter than 65536 bytes.
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
  return out;
}

std::string Attr(uint8_t tag, std::string_view name, std::string_view value) {
  // Attr(0x47, "a", "b") is the seven bytes 47 00 01 61 00 01 62. An empty name leaves just its
  // two zero length bytes, which marks a further value of the attribute before it.
  return std::string(1, static_cast<char>(tag)) + Field(name) + Field(value);
}

// The tests below reach into this message by position: job-name is attribute 4 of group 0, and
// there are six attributes. Adding or moving one means changing those indexes and the expected
// bytes.
Message PrintJob(std::string_view job_name) {
  Message m;
  m.code = kPrintJob;
  m.request_id = 1;
  Group g{kOperationAttributes, {}};
  g.attributes = {
      Attribute::String(kCharset, "attributes-charset", "utf-8"),
      Attribute::String(kNaturalLanguage, "attributes-natural-language",
                        "en-US"),
      Attribute::String(kUri, "printer-uri", "http://p:631/ipp/print"),
      Attribute::String(kNameWithoutLanguage, "requesting-user-name", "me"),
      Attribute::String(kNameWithoutLanguage, "job-name", job_name),
      Attribute::String(kMimeMediaType, "document-format", "application/pdf"),
  };
  m.groups.push_back(std::move(g));
  return m;
}

TEST(Encode, PrintJobRequestByteForByte) {
  // The length 9 is given because the literal holds zero bytes, at the first of which a plain C
  // string would end. The bytes are version 2.0, code 0x0002, request id 1 and the tag of the
  // first group. The empty job-name is still expected, with a value length of zero.
  std::string want = std::string("\x02\x00\x00\x02\x00\x00\x00\x01\x01", 9) +
                     Attr(0x47, "attributes-charset", "utf-8") +
                     Attr(0x48, "attributes-natural-language", "en-US") +
                     Attr(0x45, "printer-uri", "http://p:631/ipp/print") +
                     Attr(0x42, "requesting-user-name", "me") +
                     Attr(0x42, "job-name", "") +
                     Attr(0x49, "document-format", "application/pdf") + "\x03";
  Result<std::string> got = Encode(PrintJob(""));
  // An ASSERT, not an EXPECT: the next line dereferences the result, which is valid only when it
  // holds a value.
  ASSERT_EQ(FailureText(got), "");
  EXPECT_EQ(*got, want);
}

TEST(Encode, AdditionalValuesAndSeveralGroups) {
  Message m;
  m.version_major = 1;
  m.version_minor = 1;
  m.code = kCupsGetPrinters;
  // Four different bytes, so that a wrong byte order shows in the output.
  m.request_id = 0x01020304;
  m.groups.push_back(
      Group{kOperationAttributes,
            {Attribute{"requested-attributes",
                       {Value::String(kKeyword, "printer-name"),
                        Value::String(kKeyword, "printer-uri-supported")}}}});
  m.groups.push_back(Group{kJobAttributes,
                           {Attribute{"copies", {Value::Integer(kInteger, -2)}},
                            Attribute{"flag", {Value::Boolean(true)}}}});
  Result<std::string> got = Encode(m);
  ASSERT_EQ(FailureText(got), "");
  // The second keyword follows as an attribute of its own with an empty name. The 0x02 tag opens
  // the next group directly, as nothing marks the end of the first. The integer -2 is four bytes
  // of two's complement, ff ff ff fe.
  std::string want = std::string("\x01\x01\x40\x02\x01\x02\x03\x04\x01", 9) +
                     Attr(0x44, "requested-attributes", "printer-name") +
                     Attr(0x44, "", "printer-uri-supported") + "\x02" +
                     Attr(0x21, "copies", std::string("\xff\xff\xff\xfe", 4)) +
                     Attr(0x22, "flag", std::string("\x01", 1)) + "\x03";
  EXPECT_EQ(*got, want);
}

TEST(Encode, RefusesWhatTheLengthsCannotCarry) {
  struct Case {
    const char* label;
    Message message;
    std::string want;
  };
  Message long_name = PrintJob("x");
  // 32768 is one more than 32767, the largest value of a signed 16-bit length.
  long_name.groups[0].attributes[4].name = std::string(32768, 'n');
  Message no_value = PrintJob("x");
  no_value.groups[0].attributes[4].values.clear();
  Message bad_group = PrintJob("x");
  // This tag is the 0x03 that ends a message, so writing it for a group would make a reader stop
  // there.
  bad_group.groups[0].tag = kEndOfAttributes;
  const Case cases[] = {
      {"value of 32768 bytes", PrintJob(std::string(32768, 'j')),
       "ipp: value of attribute job-name is 32768 bytes long, longer than "
       "32767 bytes"},
      {"name of 32768 bytes", long_name,
       "ipp: attribute name of 32768 bytes is longer than 32767 bytes"},
      {"no value", no_value, "ipp: attribute job-name has no value"},
      {"end tag as group", bad_group, "ipp: 0x03 is no group tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FailureText(Encode(c.message)), c.want);
  }
  // The limit itself is allowed: a value of exactly 32767 bytes encodes.
  EXPECT_EQ(FailureText(Encode(PrintJob(std::string(32767, 'j')))), "");
}

// A response as a printer sends it, with a document-like tail after the
// end tag.
std::string SampleResponse() {
  // Status 0x040b and request id 7, then one operation group and two printer groups. "Two" has an
  // empty name and so belongs to the printer-name before it. The value of printer-state needs its
  // length spelled out, since it starts with zero bytes.
  return std::string("\x02\x00\x04\x0b\x00\x00\x00\x07\x01", 9) +
         Attr(0x47, "attributes-charset", "utf-8") +
         Attr(0x41, "status-message", "bad format") + "\x04" +
         Attr(0x42, "printer-name", "One") + Attr(0x42, "", "Two") +
         Attr(0x23, "printer-state", std::string("\x00\x00\x00\x03", 4)) +
         "\x04" + Attr(0x42, "printer-name", "Three") + "\x03" + "tail";
}

TEST(Decode, ReadsHeaderGroupsAndAdditionalValues) {
  std::string data = SampleResponse();
  size_t size = 0;
  Result<Message> decoded = Decode(data, &size);
  ASSERT_EQ(FailureText(decoded), "");
  const Message& m = *decoded;
  // The size counts up to and including the end tag, which leaves the four bytes of "tail" to the
  // caller.
  EXPECT_EQ(size, data.size() - 4);
  EXPECT_EQ(m.version_major, 2);
  EXPECT_EQ(m.version_minor, 0);
  EXPECT_EQ(m.code, 0x040b);
  EXPECT_EQ(m.request_id, 7u);
  // The second 0x04 opens a new group although its tag equals the previous one, so two printers in
  // a row stay apart.
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[0].tag, kOperationAttributes);
  ASSERT_NE(m.groups[0].Find("status-message"), nullptr);
  EXPECT_EQ(m.groups[0].Find("status-message")->values[0].data, "bad format");
  EXPECT_EQ(m.groups[0].Find("missing"), nullptr);
  const Group& printers = m.groups[1];
  EXPECT_EQ(printers.tag, kPrinterAttributes);
  ASSERT_EQ(printers.attributes.size(), 2u);
  ASSERT_EQ(printers.attributes[0].values.size(), 2u);
  EXPECT_EQ(printers.attributes[0].values[1].data, "Two");
  EXPECT_EQ(printers.attributes[1].values[0].AsInteger(), 3);
  // A name is not read as a number: AsInteger gives nullopt for it.
  EXPECT_EQ(printers.attributes[0].values[0].AsInteger(), std::nullopt);
  EXPECT_EQ(m.groups[2].attributes[0].values[0].data, "Three");
}

TEST(Decode, EncodedRequestReadsBack) {
  Result<std::string> data = Encode(PrintJob("Ticket"));
  ASSERT_EQ(FailureText(data), "");
  // The appended bytes stand for the document that follows a print request. They must not disturb
  // the decoding, even when the caller doesn't ask for the size.
  Result<Message> decoded = Decode(*data + "%PDF-1.6");
  ASSERT_EQ(FailureText(decoded), "");
  const Message& m = *decoded;
  EXPECT_EQ(m.code, kPrintJob);
  ASSERT_EQ(m.groups.size(), 1u);
  ASSERT_EQ(m.groups[0].attributes.size(), 6u);
  EXPECT_EQ(m.groups[0].attributes[4].name, "job-name");
  EXPECT_EQ(m.groups[0].attributes[4].values[0].tag, kNameWithoutLanguage);
  EXPECT_EQ(m.groups[0].attributes[4].values[0].data, "Ticket");
}

TEST(Decode, EveryTruncationIsRefused) {
  std::string data = SampleResponse();
  // Without the tail the data ends with the end tag, so even the longest cut in the loop, one byte
  // short, is incomplete.
  data.resize(data.size() - 4);
  for (size_t n = 0; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    // Larger than the whole sample, so it can't be mistaken for a size that Decode wrote.
    size_t size = 12345;
    // A copy of exactly n bytes, so that a read past the end shows up under
    // the address sanitizer.
    std::string cut = data.substr(0, n);
    EXPECT_NE(FailureText(Decode(cut, &size)), "");
    EXPECT_EQ(size, 12345u);  // untouched on failure
  }
}

TEST(Decode, RefusesMalformedMessages) {
  // The header is 8 bytes long, so the first tag is at offset 8 and the first attribute after a
  // group tag at offset 9.
  const std::string head("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
  struct Case {
    const char* label;
    std::string data;
    std::string want;
  };
  // The offset in an error is that of the attribute's tag, not of the faulty field: the value of
  // "copies" starts at offset 20, yet the error names 9. A missing end tag is reported where it
  // was expected: 8 header bytes, 1 group tag and 7 attribute bytes give 16.
  const Case cases[] = {
      {"short header", std::string("\x02\x00\x00", 3),
       "ipp: message of 3 bytes is shorter than its 8-byte header"},
      {"no end tag", head + "\x01" + Attr(0x47, "a", "b"),
       "ipp: no end-of-attributes tag at offset 16"},
      {"attribute before any group", head + Attr(0x47, "a", "b") + "\x03",
       "ipp: attribute outside a group at offset 8"},
      {"additional value first", head + "\x01" + Attr(0x47, "", "b") + "\x03",
       "ipp: additional value without an attribute at offset 9"},
      {"reserved tag", head + std::string("\x00\x03", 2),
       "ipp: reserved delimiter tag 0x00 at offset 8"},
      {"negative name length", head + "\x01\x47\x80\x00" + "\x03",
       "ipp: negative name length at offset 9"},
      {"negative value length",
       head + "\x01\x47" + Field("a") + "\xff\xff" + "\x03",
       "ipp: negative value length at offset 9"},
      {"value past the end", head + "\x01\x47" + Field("a") + "\x00\x09" + "ab",
       "ipp: value cut short at offset 9"},
      {"integer of 2 bytes",
       head + "\x01" + Attr(0x21, "copies", "\x01\x02") + "\x03",
       "ipp: value of 2 bytes where its tag needs 4 at offset 9"},
      {"boolean of 0 bytes", head + "\x01" + Attr(0x22, "b", "") + "\x03",
       "ipp: value of 0 bytes where its tag needs 1 at offset 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FailureText(Decode(c.data)), c.want);
  }
}

TEST(Decode, EmptyGroupsAndOutOfBandValues) {
  // The last two bytes are group tags back to back, so the first group ends up empty but is still
  // kept. The no-value attribute has a value length of zero, which its tag permits, unlike the
  // boolean in the test above.
  std::string data =
      std::string("\x01\x01\x00\x00\x00\x00\x00\x02\x01\x04", 10) +
      Attr(kNoValue, "printer-name", "") + "\x03";
  Result<Message> decoded = Decode(data);
  ASSERT_EQ(FailureText(decoded), "");
  const Message& m = *decoded;
  ASSERT_EQ(m.groups.size(), 2u);
  EXPECT_TRUE(m.groups[0].attributes.empty());
  EXPECT_EQ(m.groups[1].attributes[0].values[0].tag, kNoValue);
}

// A few bytes can decode into far more memory: an empty group is one byte
// of data and a vector element of 32 bytes. The decoded structure has a
// bound of its own, whatever the size of the data.
TEST(Decode, TheDecodedStructureIsBounded) {
  const std::string head("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
  const std::string attr = Attr(kKeyword, "a", "");
  const std::string more = Attr(kKeyword, "", "");
  struct Case {
    const char* label;
    std::string first;  // after the header
    std::string unit;   // repeated `count` times after `first`
    size_t count;
    size_t limit;
    std::string want;  // "": decodes
  };
  // The offsets show which item goes over the limit. Empty groups: 1032 is 8 + 1024, so 1024
  // groups fit, or 64 bytes of the limit for each; 16 MiB / 64 likewise gives 262144 groups and
  // offset 262152. Attributes take 6 bytes of data: 9 + 512 * 6 = 3081. Additional values take 5
  // and start at offset 15: 15 + 1023 * 5 = 5130. Long values take 30006: 9 + 2 * 30006 = 60021.
  const Case cases[] = {
      {"empty groups", "", "\x01", 1000, 64 << 10, ""},
      {"empty groups", "", "\x01", 100000, 64 << 10,
       "ipp: decoded message larger than 65536 bytes at offset 1032"},
      {"attributes", "\x01", attr, 100, 64 << 10, ""},
      {"attributes", "\x01", attr, 100000, 64 << 10,
       "ipp: decoded message larger than 65536 bytes at offset 3081"},
      {"additional values", "\x01" + attr, more, 500, 64 << 10, ""},
      {"additional values", "\x01" + attr, more, 100000, 64 << 10,
       "ipp: decoded message larger than 65536 bytes at offset 5130"},
      {"long values", "\x01",
       Attr(kTextWithoutLanguage, "t", std::string(30000, 'v')), 2, 64 << 10,
       ""},
      {"long values", "\x01",
       Attr(kTextWithoutLanguage, "t", std::string(30000, 'v')), 3, 64 << 10,
       "ipp: decoded message larger than 65536 bytes at offset 60021"},
      {"the default limit", "", "\x01", size_t{16} << 20, kMaxDecodedMemory,
       "ipp: decoded message larger than 16 MiB at offset 262152"},
  };
  for (const Case& c : cases) {
    // The count is part of the trace because rows share a label.
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.count));
    // Doubling reaches 16777216 copies in 24 steps; the resize then cuts off the surplus. For 100
    // attributes of 6 bytes the string grows to 128 copies, or 768 bytes, and is cut to 600.
    std::string units = c.unit;
    while (units.size() < c.unit.size() * c.count) units += units;
    units.resize(c.unit.size() * c.count);
    std::string data = head + c.first + units + "\x03";
    EXPECT_EQ(FailureText(Decode(data, nullptr, c.limit)), c.want);
  }
}

TEST(StatusText, KeywordsAndHexForTheRest) {
  struct Case {
    uint16_t code;
    const char* want;
  };
  // A code without a keyword is shown as four hex digits with its leading zeros, so 0x0008 stays
  // "0x0008". 0x0421 comes right after a known code, which checks the edge of that range.
  const Case cases[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0280, "cups-see-other"},
      {0x040b, "client-error-attributes-or-values-not-supported"},
      {0x0420, "client-error-not-fetchable"},
      {0x0507, "server-error-busy"},
      {0x050c, "server-error-too-many-documents"},
      {0x0421, "0x0421"},
      {0x0008, "0x0008"},
      {0xabcd, "0xabcd"},
  };
  for (const Case& c : cases) {
    // The streamed code appears in decimal on a failure: 0x0421 shows as 1057.
    EXPECT_EQ(StatusText(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace brantel::ipp
