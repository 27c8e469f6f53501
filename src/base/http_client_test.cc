#include "base/http_client.h"

#include <optional>
#include <string>

#include "base/http_fakes.h"
#include "gtest/gtest.h"

namespace brantel::http {
namespace {

TEST(ParseAddress, SplitsAfterTheStandard) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> user, password;
    const char* host;
    const char* port;
    const char* path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"http://cam1/snap.jpg", "http", {}, {}, "cam1", "", "/snap.jpg", {}},
      {"HTTPS://[fe80::1%25eth0]:8443/a?b=c#frag",
       "https",
       {},
       {},
       "[fe80::1%25eth0]",
       "8443",
       "/a",
       "b=c"},
      {"http://u:p%40w@10.0.0.1:81",
       "http",
       "u",
       "p%40w",
       "10.0.0.1",
       "81",
       "",
       {}},
      {"http://u@host:/", "http", "u", {}, "host", "", "/", {}},
      // No host: these parse, and no request can go anywhere.
      {"http:///ipp/print", "http", {}, {}, "", "", "/ipp/print", {}},
      {"http:///snap.jpg", "http", {}, {}, "", "", "/snap.jpg", {}},
      {"http:///127.0.0.1:631/x?u=http://y",
       "http",
       {},
       {},
       "",
       "",
       "/127.0.0.1:631/x",
       "u=http://y"},
      // An authority ends at "?": the "://" in the query names no host.
      {"http://127.0.0.1:631?u=http://y/z",
       "http",
       {},
       {},
       "127.0.0.1",
       "631",
       "",
       "u=http://y/z"},
      {"ipp://printer/ipp/print",
       "ipp",
       {},
       {},
       "printer",
       "",
       "/ipp/print",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->scheme, c.scheme);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->query, c.query);
  }
}

TEST(ParseAddress, RefusesWithoutRepeatingTheAddress) {
  const char* cases[] = {
      "http://u:Secret-1@127.0.0.1 x/", "http://u:Secret-1@[::1/",
      "http://u:Secret-1@host:8o/",     "no scheme Secret-1",
      "http://host/a\r\nX-Secret-1: 1", "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto a = ParseAddress(text);
    ASSERT_FALSE(a);
    EXPECT_FALSE(a.error().message().empty());
    EXPECT_EQ(a.error().message().find("Secret"), std::string::npos);
  }
}

TEST(MaskUserInfo, MasksEveryPasswordUpToTheLastAt) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://u:pw@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p#w@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p/w@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p?w@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p@w@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p%w@host/x", "http://u:xxxxx@host/x"},
      {"u:pw@host:631", "u:xxxxx@host:631"},
      {"http://u@host:631/x", "http://u@host:631/x"},
      {"http://host:631/x", "http://host:631/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskUserInfo(c.text), c.want) << c.text;
  }
}

TEST(FakeClient, HonoursTheRequestsChecksAsTheRealOneDoes) {
  FakeClient fake;
  Response page;
  page.code = 404;
  page.body.assign(100, 'x');
  fake.Answer(page);
  Response image;
  image.code = 200;
  image.body.assign(100, 'y');
  fake.Answer(image);
  fake.Answer(image);

  auto ctx = Context::New();
  Request request;
  request.address.scheme = "http";
  request.address.host = "cam";
  request.on_headers = [](const Response& r) -> Status {
    if (r.code != 200) return Fail("refused");
    return OkStatus();
  };
  auto refused = fake.Send(*ctx, request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body_end, Response::BodyEnd::kRefused);
  EXPECT_TRUE(refused->body.empty());

  request.body_limit = 99;
  auto over = fake.Send(*ctx, request);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body_end, Response::BodyEnd::kOverLimit);
  EXPECT_EQ(over->body_error->message(),
            "response body exceeds the limit of 99 bytes");

  request.address.host.clear();
  auto hostless = fake.Send(*ctx, request);
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().message(), "no host in address");
  EXPECT_EQ(fake.sent().size(), 3u);
}

}  // namespace
}  // namespace brantel::http
