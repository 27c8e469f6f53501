/*
 * Checks how the CUPS client encodes requests, decodes answers, bounds its transfers and names
 * queues, all without a running scheduler. Answer bodies are mostly built with the project's own
 * IPP encoder. Tests of the decoders pass such a body in directly; tests of a whole call load it
 * into an http::FakeClient, make the call and then inspect the requests that the fake recorded.
 */
#include "printer/cups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http_fakes.h"
#include "printer/ipp.h"

namespace brantel::printer {
namespace {

TEST(CupsGetPrinters, AsksForThePrinterNamesOnly) {
  // The request is decoded again and not compared byte by byte, so the test states its meaning and
  // not its encoding.
  auto decoded = ipp::Decode(CupsGetPrintersRequest());
  ASSERT_TRUE(decoded) << decoded.error().message();
  const ipp::Message& m = *decoded;
  EXPECT_EQ(m.code, ipp::kCupsGetPrinters);
  // ASSERT and not EXPECT, since the next line indexes into what is checked here.
  ASSERT_EQ(m.groups.size(), 1u);
  const ipp::Group& op = m.groups[0];
  ASSERT_EQ(op.attributes.size(), 3u);
  EXPECT_EQ(op.attributes[0].name, "attributes-charset");
  EXPECT_EQ(op.attributes[1].name, "attributes-natural-language");
  const ipp::Attribute* wanted = op.Find("requested-attributes");
  ASSERT_NE(wanted, nullptr);
  ASSERT_EQ(wanted->values.size(), 1u);
  EXPECT_EQ(wanted->values[0].tag, ipp::kKeyword);
  EXPECT_EQ(wanted->values[0].data, "printer-name");
}

// Encodes an answer with one printer group per entry of `names`. An empty entry gives a group that
// has a URI but no printer-name.
std::string Response(uint16_t status, const std::vector<std::string>& names) {
  ipp::Message m;
  m.code = status;
  ipp::Group& op = m.groups.emplace_back();
  op.attributes.push_back(
      ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"));
  for (const std::string& name : names) {
    ipp::Group& g = m.groups.emplace_back();
    g.tag = ipp::kPrinterAttributes;
    g.attributes.push_back(ipp::Attribute::String(
        ipp::kUri, "printer-uri-supported", "ipp://localhost/printers/x"));
    if (!name.empty()) {
      g.attributes.push_back(ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                                    "printer-name", name));
    }
  }
  auto out = ipp::Encode(m);
  // ASSERT would need a function returning void, so a failed encoding is recorded here and an
  // empty body is returned.
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

TEST(CupsGetPrinters, ReadsTheNamesInTheSchedulersOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;
    // Empty when the names are expected, else the start of the expected message.
    std::string error;
  };
  // The first case is out of alphabetical order and holds UTF-8 bytes, so sorting or re-encoding
  // the names would show up.
  const Case cases[] = {
      {"two printers",
       Response(0, {"Office-Printer", "B\xc3\xbcro"}),
       {"Office-Printer", "B\xc3\xbcro"},
       ""},
      {"a group without a name", Response(0, {"A", "", "B"}), {"A", "B"}, ""},
      {"no printers", Response(0x0406, {}), {}, ""},
      {"refused", Response(0x0401, {}), {}, "cups: client-error-forbidden"},
      {"not IPP", "<html>", {}, "cups: bad response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto names = CupsPrinterNamesFromResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.names);
    } else {
      ASSERT_FALSE(names);
      // Only the start is compared, which leaves the decoder's own words after "cups: bad
      // response: " open.
      EXPECT_EQ(names.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(CupsPrinterNames, AsksTheSchedulerWithinBounds) {
  std::string listing;
  {
    ipp::Message m;
    m.code = 0;
    m.groups.push_back(
        ipp::Group{ipp::kPrinterAttributes,
                   {ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                           "printer-name", "Office")}});
    auto encoded = ipp::Encode(m);
    ASSERT_TRUE(encoded) << encoded.error().message();
    listing = *encoded;
  }
  http::Response ok;
  ok.code = 200;
  ok.body.assign(listing.begin(), listing.end());

  http::FakeClient client;
  client.Answer(ok);
  platform::SpoolerAddress socket;
  socket.socket_path = "/run/cups/cups.sock";
  auto ctx = Context::New();
  // This reading and the one after the call bracket the deadline: it must lie between the two,
  // each plus 10 seconds, however slowly the test runs.
  auto before = std::chrono::steady_clock::now();
  auto names = CupsPrinterNames(client, *ctx, socket);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"Office"});
  auto sent = client.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].address.unix_socket, "/run/cups/cups.sock");
  EXPECT_EQ(sent[0].address.host, "localhost");
  EXPECT_EQ(sent[0].address.path, "/");
  EXPECT_FALSE(sent[0].chunked);
  EXPECT_EQ(sent[0].body, CupsGetPrintersRequest());
  EXPECT_EQ(sent[0].body_limit, size_t{16} << 20);
  ASSERT_TRUE(sent[0].deadline);
  EXPECT_GE(*sent[0].deadline, before + std::chrono::seconds(10));
  EXPECT_LE(*sent[0].deadline,
            std::chrono::steady_clock::now() + std::chrono::seconds(10));

  http::Response huge = ok;
  // One byte past the limit: 16777217 against 16777216.
  huge.body.resize((size_t{16} << 20) + 1);
  http::Response missing;
  missing.code = 404;
  // The fake hands out its answers in the order they were added, so the first call below meets the
  // large body and the second the 404.
  client.Answer(huge);
  client.Answer(missing);
  platform::SpoolerAddress v6;
  // Given without brackets; the checks on the recorded request expect them to be added.
  v6.host = "::1";
  v6.port = 631;
  auto over = CupsPrinterNames(client, *ctx, v6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "cups: response body larger than 16 MiB");
  // Index 1 is the second request on this client, as the call over the socket was the first.
  EXPECT_EQ(client.sent()[1].address.host, "[::1]");
  EXPECT_EQ(client.sent()[1].address.port, "631");
  auto status = CupsPrinterNames(client, *ctx, v6);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "cups: HTTP status 404");
}

TEST(CupsQueuePath, EscapesAllButUnreservedBytes) {
  EXPECT_EQ(CupsQueuePath("Office-1_a.b~"), "/printers/Office-1_a.b~");
  // The percent sign is escaped as well, so a name that already looks encoded is not read as such.
  // The two bytes of the accented letter are escaped one by one.
  EXPECT_EQ(CupsQueuePath("a b/c?#%\xc3\xa9"),
            "/printers/a%20b%2Fc%3F%23%25%C3%A9");
}

TEST(CupsPrinterStatus, AsksAboutTheQueueByItsUri) {
  EXPECT_EQ(CupsQueueUri("Office_2"), "ipp://localhost/printers/Office_2");
  EXPECT_EQ(CupsQueueUri("a b/\xc3\xa9"),
            "ipp://localhost/printers/a%20b%2F%C3%A9");

  // No code is set, so the default one has to count as success for the status to be read.
  ipp::Message stopped;
  // Value 5 of printer-state is IPP's "stopped", and the test expects that word back.
  stopped.groups.push_back(ipp::Group{
      ipp::kPrinterAttributes,
      {ipp::Attribute{"printer-state", {ipp::Value::Integer(ipp::kEnum, 5)}},
       ipp::Attribute::String(ipp::kKeyword, "printer-state-reasons", "paused"),
       ipp::Attribute::String(ipp::kTextWithoutLanguage,
                              "printer-state-message", "Disabled")}});
  auto body = ipp::Encode(stopped);
  ASSERT_TRUE(body);
  http::Response ok;
  ok.code = 200;
  ok.body.assign(body->begin(), body->end());
  http::FakeClient client;
  client.Answer(ok);
  platform::SpoolerAddress socket;
  socket.socket_path = "/run/cups/cups.sock";
  auto ctx = Context::New();
  auto status = CupsPrinterStatus(client, *ctx, socket, "Office");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->state, "stopped");
  EXPECT_EQ(status->reasons, (std::vector<Reason>{{"paused", ""}}));
  EXPECT_EQ(status->message, "Disabled");
  // Shows that the queue's name reaches the scheduler inside the IPP body; the HTTP path does not
  // carry it.
  auto asked = ipp::Decode(client.sent().at(0).body);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->groups.at(0).Find("printer-uri")->values[0].data,
            "ipp://localhost/printers/Office");

  // The code that gave an empty listing further up must be an error here, with the queue's name in
  // it.
  auto missing = CupsPrinterStatusFromResponse("Nope", Response(0x0406, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cups: no printer called \"Nope\"");
  auto refused = CupsPrinterStatusFromResponse("x", Response(0x0401, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cups: client-error-forbidden");
}

}  // namespace
}  // namespace brantel::printer
