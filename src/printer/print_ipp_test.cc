#include "printer/print_ipp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http_fakes.h"
#include "base/log.h"
#include "printer/ipp.h"
#include "testing/log_capture.h"

namespace brantel::printer {
namespace {

using testing::LogCapture;

TEST(FormatUriForIppPrint, AddressTable) {
  struct Case {
    std::string uri;
    std::optional<int64_t> port;
    std::optional<int64_t> use_tls;
    std::string want;
  };
  const Case cases[] = {
      {"printer1", std::nullopt, std::nullopt, "http://printer1/ipp/print"},
      {"printer1", 631, std::nullopt, "http://printer1:631/ipp/print"},
      {"printer1.local.", 631, 1, "https://printer1.local.:631/ipp/print"},
      {"printer1:8631", 631, 0, "http://printer1:631/ipp/print"},
      {"printer1:8631", std::nullopt, std::nullopt,
       "http://printer1:8631/ipp/print"},
      {"http://printer1/queue/a", std::nullopt, 1, "http://printer1/queue/a"},
      {"[fe80::1]:8631", 631, std::nullopt, "http://[fe80::1]:631/ipp/print"},
      // Beyond the table: what each rule does at its edges.
      {"", std::nullopt, std::nullopt, "http:///ipp/print"},
      {"printer1", 0, -1, "http://printer1/ipp/print"},
      {"printer1", -5, 2, "https://printer1/ipp/print"},
      {"printer1/", std::nullopt, std::nullopt, "http://printer1/"},
      {"printer1:", 631, std::nullopt, "http://printer1:631/ipp/print"},
      {"fe80::1", 631, std::nullopt, "http://[fe80:]:631/ipp/print"},
      {"[fe80::1]", 631, std::nullopt, "http://[fe80::1]:631/ipp/print"},
      {"ipp://printer1", std::nullopt, std::nullopt,
       "ipp://printer1/ipp/print"},
      {"HTTPS://Printer1:443/x?y=1#z", 8443, std::nullopt,
       "https://Printer1:8443/x?y=1#z"},
      {"192.168.1.20", 631, 1, "https://192.168.1.20:631/ipp/print"},
      {"printer1/a b", std::nullopt, std::nullopt, "http://printer1/a%20b"},
      {"printer1/%41", std::nullopt, std::nullopt, "http://printer1/%41"},
      {"me:secret@printer1", 631, std::nullopt,
       "http://me:secret@printer1:631/ipp/print"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    LogCapture log;
    Config config;
    config.printer_uri = c.uri;
    config.port = c.port;
    config.use_tls = c.use_tls;
    EXPECT_EQ(FormatUriForIppPrint(config).Text(), c.want);
    ASSERT_EQ(log.lines().size(), 1u);
  }
}

TEST(FormatUriForIppPrint, UnparsableAddressFallsBackAndPasswordIsMasked) {
  LogCapture log;
  Config config;
  config.printer_uri = "printer 1";
  Url url = FormatUriForIppPrint(config);
  EXPECT_EQ(url.Text(), "http://http:%2F%2Fprinter%201/ipp/print");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Error parsing Printer Uri: invalid "
                "character \\\" \\\" in host name\"",
                "level=INFO msg=\"Final Printer Uri: "
                "http://http:%2F%2Fprinter%201/ipp/print\""}));
  EXPECT_FALSE(ParseRequestUrl(url.Text()));

  LogCapture log2;
  config.printer_uri = "https://me:s3cret@printer1:8443/ipp/print";
  url = FormatUriForIppPrint(config);
  EXPECT_EQ(url.Text(), "https://me:s3cret@printer1:8443/ipp/print");
  EXPECT_EQ(log2.lines(), (std::vector<std::string>{
                              "level=INFO msg=\"Final Printer Uri: "
                              "https://me:xxxxx@printer1:8443/ipp/print\""}));

  LogCapture log3;
  config.printer_uri = "http://me:s3cret@printer 1/";
  url = FormatUriForIppPrint(config);
  for (const std::string& line : log3.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(ParseRequestUrl, RefusesWhatNoRequestCanBeSentTo) {
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"http://printer1:631/ipp/print", ""},
      {"http:///ipp/print", ""},  // no host: fails only when sent
      {"ipp://printer1/ipp/print", ""},
      {"http://[fe80::1%25eth0]:631/ipp/print", ""},
      {"http://[::ffff:10.0.0.1]/", ""},
      {"http://[fe80:]:631/ipp/print",
       "invalid IPv6 address \"fe80:\" in host"},
      {"http://[1:2:3:4:5:6:7:8:9]/",
       "invalid IPv6 address "
       "\"1:2:3:4:5:6:7:8:9\" in host"},
      {"http://printer 1/", "invalid character \" \" in host name"},
      {"http://printer1:63x/", "invalid port \":63x\" after host"},
      {"http://[fe80::1/", "missing ']' in host"},
      {"http://printer1/a%zz", "invalid URL escape"},
      {"http://printer1/\n", "invalid control character in URL"},
      {"://printer1", "missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseRequestUrl(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(url) << url.error().message();
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.want);
    }
  }
}

// A poster that records what it was asked to send and answers as told.
struct FakePoster {
  Result<HttpResponse> answer;
  std::vector<IppPost> posts;  // their views are copied below
  std::vector<std::string> requests;
  std::vector<std::string> documents;

  HttpPoster Poster() {
    return [this](Context&, const IppPost& post) -> Result<HttpResponse> {
      posts.push_back(post);
      requests.emplace_back(post.ipp_request);
      documents.emplace_back(post.document.data(), post.document.size());
      return answer;
    };
  }
};

std::string IppAnswer(uint16_t status) {
  ipp::Message m;
  m.code = status;
  m.groups.push_back(ipp::Group{
      ipp::kOperationAttributes,
      {ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8")}});
  auto out = ipp::Encode(m);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

Document MakeDocument() {
  Document d;
  d.printer_config.printer_type = "IPP";
  d.printer_config.printer_uri = "printer1";
  d.printer_config.port = 631;
  d.content = "JVBERi0xLjYK";  // "%PDF-1.6\n"
  d.name = "Scale Ticket";
  d.mime_type = "application/pdf";
  return d;
}

TEST(PrintDocumentIpp, SendsTheRequestAndTheDocumentBytes) {
  LogCapture log;
  FakePoster fake{HttpResponse{200, "200 OK", IppAnswer(0)}};
  Document d = MakeDocument();
  auto ctx = Context::New();
  ASSERT_TRUE(PrintDocumentIpp(*ctx, d, fake.Poster()));
  ASSERT_EQ(fake.posts.size(), 1u);
  const IppPost& post = fake.posts[0];
  EXPECT_EQ(post.url, "http://printer1:631/ipp/print");
  EXPECT_EQ(fake.documents[0], "%PDF-1.6\n");
  EXPECT_FALSE(post.user);
  auto want = EncodePrintJob("http://printer1:631/ipp/print", "korvane",
                             "Scale Ticket", "application/pdf");
  ASSERT_TRUE(want);
  EXPECT_EQ(fake.requests[0], *want);
  // IPP's naturalLanguage values are lower case: CUPS refuses "en-US".
  auto sent = ipp::Decode(fake.requests[0]);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->groups[0].Find("attributes-natural-language")->values[0].data,
            "en-us");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"level=INFO msg=\"Final Printer Uri: "
                                      "http://printer1:631/ipp/print\""}));
}

TEST(PrintDocumentIpp, CredentialsAndRequestingUser) {
  struct Case {
    const char* label;
    std::optional<std::string> user, password;
    std::string want_requesting;
    bool want_credentials;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "korvane", false},
      {"both empty", "", "", "korvane", false},
      {"password alone", std::nullopt, "pw", "korvane", false},
      {"empty user with password", "", "pw", "korvane", true},
      {"user without password", "ann", std::nullopt, "ann", false},
      {"user with password", "ann", "pw", "ann", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakePoster fake{HttpResponse{200, "200 OK", IppAnswer(0)}};
    Document d = MakeDocument();
    d.printer_config.user_name = c.user;
    d.printer_config.password = c.password;
    auto ctx = Context::New();
    ASSERT_TRUE(PrintDocumentIpp(*ctx, d, fake.Poster()));
    auto sent = ipp::Decode(fake.requests[0]);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->groups[0].Find("requesting-user-name")->values[0].data,
              c.want_requesting);
    EXPECT_EQ(fake.posts[0].user.has_value(), c.want_credentials);
    if (c.want_credentials) {
      EXPECT_EQ(*fake.posts[0].user, *c.user);
      EXPECT_EQ(*fake.posts[0].password, *c.password);
    }
  }
}

TEST(PrintDocumentIpp, FailuresWithTheirStepsAndLogLines) {
  struct Case {
    const char* label;
    std::string uri;
    std::string content;
    std::string name;
    Result<HttpResponse> answer;
    std::string want;
    std::string want_log;
    bool want_sent;
  };
  const Case cases[] = {
      {"over-long job name", "printer1", "JVBERi0xLjYK",
       std::string(32768, 'n'), HttpResponse{},
       "encode ipp payload: ipp: value of attribute job-name is 32768 bytes "
       "long, longer than 32767 bytes",
       "level=ERROR msg=\"Unable to encode ipp payload. Error: ipp: value of "
       "attribute job-name is 32768 bytes long, longer than 32767 bytes\"",
       false},
      {"bad base64", "printer1", "JVBER!0x", "t", HttpResponse{},
       "parse document content: illegal base64 data at input byte 5",
       "level=ERROR msg=\"Unable to parse document content. Error: illegal "
       "base64 data at input byte 5\"",
       false},
      {"bad IPv6 host", "fe80::1", "", "t", HttpResponse{},
       "create http request: invalid IPv6 address \"fe80:\" in host",
       "level=ERROR msg=\"Unable to create http request. Error: invalid IPv6 "
       "address \\\"fe80:\\\" in host\"",
       false},
      {"no response", "printer1", "", "t",
       std::unexpected(Error("Could not resolve host: printer1")),
       "printer communication failed: Could not resolve host: printer1",
       "level=ERROR msg=\"Printer communication failed. Error: Could not "
       "resolve host: printer1\"",
       true},
      {"401", "printer1", "", "t", HttpResponse{401, "401 Unauthorized", ""},
       "invalid http response: 401 Unauthorized",
       "level=ERROR msg=\"Invalid HTTP response from printer: 401 "
       "Unauthorized\"",
       true},
      {"web page", "printer1", "", "t",
       HttpResponse{200, "200 OK", "<html></html>"},
       "decode IPP printer response failed: ipp: attribute outside a group "
       "at offset 8",
       "level=ERROR msg=\"Unable to decode IPP printer response. Error: ipp: "
       "attribute outside a group at offset 8\"",
       true},
      {"unlisted status", "printer1", "", "t",
       HttpResponse{200, "200 OK", IppAnswer(0x0421)},
       "invalid IPP response: 0x0421",
       "level=ERROR msg=\"Invalid IPP response from printer: 0x0421\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    FakePoster fake{c.answer};
    Document d = MakeDocument();
    d.printer_config.printer_uri = c.uri;
    d.content = c.content;
    d.name = c.name;
    auto ctx = Context::New();
    auto result = PrintDocumentIpp(*ctx, d, fake.Poster());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), c.want_log);
    EXPECT_EQ(fake.posts.size(), c.want_sent ? 1u : 0u);
  }
}

// Every successful-ok status means the printer took the job; a page that
// is told otherwise would print it again.
TEST(PrintDocumentIpp, EverySuccessfulStatusIsSuccess) {
  struct Case {
    uint16_t status;
    std::string want;  // "": printed
  };
  const Case cases[] = {
      {0x0000, ""},
      {0x0001, ""},  // successful-ok-ignored-or-substituted-attributes
      {0x0002, ""},  // successful-ok-conflicting-attributes
      {0x0007, ""},
      {0x00ff, ""},
      {0x0100, "invalid IPP response: 0x0100"},
      {0x0400, "invalid IPP response: client-error-bad-request"},
      {0x0507, "invalid IPP response: server-error-busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    FakePoster fake{HttpResponse{200, "200 OK", IppAnswer(c.status)}};
    Document d = MakeDocument();
    auto ctx = Context::New();
    auto result = PrintDocumentIpp(*ctx, d, fake.Poster());
    EXPECT_EQ(result ? "" : result.error().message(), c.want);
  }
}

http::Response IppHttpAnswer(uint16_t status) {
  http::Response r;
  r.code = 200;
  r.status = "200 OK";
  std::string body = IppAnswer(status);
  r.body.assign(body.begin(), body.end());
  return r;
}

HttpPoster PosterOn(http::FakeClient& client) {
  return [&client](Context& ctx, const IppPost& post) {
    return PostIpp(client, ctx, post);
  };
}

TEST(PostIpp, SendsOneChunkedPostInParts) {
  LogCapture log;
  http::FakeClient client;
  client.Answer(IppHttpAnswer(0));
  Document d = MakeDocument();
  d.printer_config.printer_uri = "http://printer1:8631/queue?a=b";
  d.printer_config.port.reset();
  d.printer_config.user_name = "ann";
  d.printer_config.password = "pw";
  auto ctx = Context::New();
  ASSERT_TRUE(PrintDocumentIpp(*ctx, d, PosterOn(client)));
  auto sent = client.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].address.scheme, "http");
  EXPECT_EQ(sent[0].address.host, "printer1");
  EXPECT_EQ(sent[0].address.port, "8631");
  EXPECT_EQ(sent[0].address.path, "/queue");
  EXPECT_EQ(sent[0].address.query, "a=b");
  EXPECT_TRUE(sent[0].chunked);
  EXPECT_EQ(sent[0].headers,
            (std::vector<std::string>{"Content-Type: application/ipp",
                                      "Accept: application/ipp"}));
  EXPECT_EQ(sent[0].basic_user, "ann");
  EXPECT_EQ(sent[0].basic_password, "pw");
  EXPECT_EQ(sent[0].body_limit, size_t{16} << 20);
  // No overall limit: a print lasts as long as bytes move.
  EXPECT_FALSE(sent[0].deadline);
  EXPECT_EQ(sent[0].connect_limit, std::chrono::seconds(10));
  EXPECT_EQ(sent[0].stall_limit, std::chrono::seconds(40));
  EXPECT_TRUE(sent[0].on_socket);
  EXPECT_TRUE(sent[0].body.ends_with("%PDF-1.6\n"));
}

TEST(PostIpp, AddressesWithoutAHostAndOverLongAnswers) {
  struct Case {
    std::string uri;
    std::string want;
  };
  http::Response huge;
  huge.code = 200;
  huge.body.resize((size_t{16} << 20) + 1);
  const Case cases[] = {
      {"", "printer communication failed: no host in address"},
      // Without "://" at its head the whole text is a path, whatever the
      // query holds.
      {"127.0.0.1:631/x?u=http://y",
       "printer communication failed: no host in address"},
      {"http:///ipp/print", "printer communication failed: no host in address"},
      {"printer1",
       "printer communication failed: response body larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    LogCapture log;
    http::FakeClient client;
    client.Answer(huge);
    Document d = MakeDocument();
    d.printer_config.printer_uri = c.uri;
    d.printer_config.port.reset();
    auto ctx = Context::New();
    auto result = PrintDocumentIpp(*ctx, d, PosterOn(client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

// Every text the print writes (log lines, the failure) for an address
// carrying a password, whatever the password holds.
TEST(PrintDocumentIpp, NoPasswordInAnyText) {
  const std::string passwords[] = {
      "Uri-Pw-77x",   "Uri-Pw-77x#h", "Uri-Pw-77x/h", "Uri-Pw-77x?h",
      "Uri-Pw-77x@h", "Uri-Pw-77x%h", "Uri-Pw-77x%41"};
  const std::string forms[] = {"http://u:{}@127.0.0.1:631/ipp/print",
                               "u:{}@127.0.0.1:631", "http://u:{}@127.0.0.1 x/",
                               "u:{}@printer 1", "http://u:{}@[fe80::1/"};
  for (const std::string& password : passwords) {
    for (const std::string& form : forms) {
      std::string uri = form;
      uri.replace(uri.find("{}"), 2, password);
      SCOPED_TRACE(uri);
      LogCapture log;
      http::FakeClient client;
      client.Answer(
          http::Response{401, "401 Unauthorized", {}, {}, {}, std::nullopt});
      Document d = MakeDocument();
      d.printer_config.printer_uri = uri;
      auto ctx = Context::New();
      auto result = PrintDocumentIpp(*ctx, d, PosterOn(client));
      std::vector<std::string> texts = log.lines();
      ASSERT_FALSE(result);
      texts.push_back(result.error().message());
      for (const std::string& text : texts) {
        // Neither whole nor in part, encoded or not.
        EXPECT_EQ(text.find("Pw"), std::string::npos) << text;
        EXPECT_EQ(text.find("77x"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace brantel::printer
