/*
 * Checks how raw printer addresses are parsed and how a raw print refuses bad input. Both tests
 * walk a table of cases and tag failures with the URI of the case. The first compares the parsed
 * address, or the error, with one expected text. The second runs a whole print against a fake
 * dialer, so no network is touched, and checks that the refusal comes before any connection is
 * tried.
 */
#include "printer/print_raw.h"

#include <string>

#include "gtest/gtest.h"

namespace brantel::printer {
namespace {

TEST(ParseRawAddress, ReadsHostAndPortAndRefusesWhatIsNoAddress) {
  struct Case {
    std::string uri;
    std::optional<int64_t> port;
    std::string want;  // RawAddress::Text(), or "error: <text>"
  };
  // A positive config port wins over the port in the URI, while 0 and -5 count as not set and give
  // 9100. Zero is refused only when the address itself spells it, as in printer:0. The NUL case
  // passes its length, 7 + 1 + 4 = 12, because a plain literal would end at the NUL and leave a
  // valid host.
  const Case cases[] = {
      {"printer", {}, "printer:9100"},
      {"printer:9101", {}, "printer:9101"},
      {"printer:9101", 6101, "printer:6101"},
      {"printer", 0, "printer:9100"},
      {"printer", -5, "printer:9100"},
      {"printer:", {}, "printer:9100"},
      {"printer-a.local.:9100", {}, "printer-a.local.:9100"},
      {"192.0.2.7:9100", {}, "192.0.2.7:9100"},
      {"[2001:db8::7]:9101", {}, "[2001:db8::7]:9101"},
      {"[2001:db8::7]", {}, "[2001:db8::7]:9100"},
      {"2001:db8::7", {}, "[2001:db8::7]:9100"},
      {"[fe80::1%eth0]:9100", {}, "[fe80::1%eth0]:9100"},
      {"socket://printer:9101/", {}, "printer:9101"},
      {"SOCKET://printer", {}, "printer:9100"},
      {"", {}, "error: no host in address"},
      {":9100", {}, "error: no host in address"},
      {"[]:9100", {}, "error: no host in address"},
      {"socket://", {}, "error: no host in address"},
      {"[2001:db8::7:9100", {}, "error: unclosed ["},
      {"[2001:db8::7]9100", {}, "error: unexpected text after ]"},
      {"printer:0", {}, "error: invalid port"},
      {"printer:65536", {}, "error: invalid port"},
      {"printer:-1", {}, "error: invalid port"},
      {"printer:+80", {}, "error: invalid port"},
      {"printer:91OO", {}, "error: invalid port"},
      {"printer:0000009100", {}, "error: invalid port"},
      {"printer", 65536, "error: invalid port"},
      {"print er", {}, "error: invalid character in host"},
      {std::string("printer\0evil", 12),
       {},
       "error: invalid character in host"},
      {"printer\r\n", {}, "error: invalid character in host"},
      {"user@printer", {}, "error: invalid character in host"},
      {"printer/queue", {}, "error: invalid character in host"},
      {"ipp://printer:631/ipp/print",
       {},
       "error: scheme \"ipp\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Config config;
    config.printer_uri = c.uri;
    config.port = c.port;
    Result<RawAddress> got = ParseRawAddress(config);
    // Folding both outcomes into one string makes a wrong success show the address it produced.
    EXPECT_EQ(got ? got->Text() : "error: " + got.error().message(), c.want);
  }
}

TEST(PrintDocumentRaw, FailsBeforeConnectingOnABadAddressOrContent) {
  struct Case {
    std::string uri;
    std::string content;
    std::string want;
  };
  // The second text is only a prefix, since the decoder's own message follows it; hence
  // starts_with below.
  const Case cases[] = {
      {"", "QUJD", "invalid printer address: no host in address"},
      {"printer", "QUJD!", "parse document content: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    bool dialled = false;
    // Records the call and fails, so a print that does dial ends here without needing a
    // connection.
    RawDialer dial = [&](Context&, const RawAddress&, std::chrono::milliseconds)
        -> Result<std::unique_ptr<platform::TcpConnection>> {
      dialled = true;
      return Fail("unreachable");
    };
    Document document;
    document.printer_config.printer_type = "RAW";
    document.printer_config.printer_uri = c.uri;
    document.content = c.content;
    auto ctx = Context::New();
    auto got = PrintDocumentRaw(*ctx, document, dial);
    // Must be an ASSERT: the next line reads error(), which a success does not have.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << got.error().message();
    EXPECT_FALSE(dialled);
  }
}

}  // namespace
}  // namespace brantel::printer
