#include "camera/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace brantel::camera {
namespace {

using testing::LogCapture;

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

http::Response Jpeg(std::string_view body = "JPEG") {
  http::Response r;
  r.code = 200;
  r.headers = {{"Content-Type", "image/jpeg"}};
  r.body = Bytes(body);
  return r;
}

http::Response Challenge401(std::vector<std::string> challenges) {
  http::Response r;
  r.code = 401;
  for (auto& c : challenges) r.headers.emplace_back("WWW-Authenticate", c);
  return r;
}

// A camera that answers each GET with the next scripted response and
// records the header lines of every request.
struct Script {
  std::vector<Result<http::Response>> answers;
  std::vector<std::vector<std::string>> requests;
  std::vector<std::string> opened;
  http::Deadline deadline;
  std::mutex mu;
};

class ScriptedSession : public HttpSession {
 public:
  explicit ScriptedSession(Script* script) : script_(script) {}
  Result<http::Response> Get(Context&,
                             std::span<const std::string> headers) override {
    std::lock_guard lock(script_->mu);
    size_t n = script_->requests.size();
    script_->requests.emplace_back(headers.begin(), headers.end());
    if (n >= script_->answers.size()) return Fail("no more answers");
    return script_->answers[n];
  }
  std::string RequestUri() const override { return "/snap.jpg?ch=1"; }

 private:
  Script* script_;
};

CaptureDeps ScriptedDeps(Script* script) {
  CaptureDeps deps;
  deps.open = [script](const std::string& url, http::Deadline deadline)
      -> Result<std::unique_ptr<HttpSession>> {
    std::lock_guard lock(script->mu);
    script->opened.push_back(url);
    script->deadline = deadline;
    if (url == "bad") return Fail("URL rejected");
    return std::make_unique<ScriptedSession>(script);
  };
  deps.reduce = [](std::span<const uint8_t> jpeg, size_t,
                   const ReduceLimits&) -> Result<std::vector<uint8_t>> {
    std::string s(jpeg.begin(), jpeg.end());
    if (s == "BROKEN") return Fail("decoding JPEG data: not a JPEG file");
    return std::vector<uint8_t>(jpeg.begin(), jpeg.end());
  };
  deps.cnonce = []() -> Result<std::string> { return "0a1b2c3d4e5f6071"; };
  return deps;
}

Camera Cam(AuthType auth, std::string user = "admin",
           std::string password = "s3cret!") {
  Camera c;
  c.url = "http://127.0.0.1:8080/snap.jpg?ch=1";
  c.name = "dock";
  c.auth_type = auth;
  c.username = std::move(user);
  c.password = std::move(password);
  return c;
}

TEST(Validate, AuthenticationNeedsUserAndPassword) {
  struct Case {
    AuthType auth;
    std::string user, password;
    bool ok;
  };
  const Case cases[] = {
      {kAuthTypeNone, "", "", true},
      {kAuthTypeBasic, "u", "p", true},
      {kAuthTypeBasic, "u", "", false},
      {kAuthTypeDigest, "", "p", false},
      {3, "", "", false},
      {255, "u", "p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.auth));
    Status s = Validate(Cam(c.auth, c.user, c.password));
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().message(),
                "username and password must be provided when camera requires "
                "authentication");
    }
  }
}

TEST(ValidateResponse, StatusAndContentType) {
  struct Case {
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // empty: accepted
  };
  const std::string unauthorized =
      "unauthorized: check authentication type, username, and password for "
      "camera";
  const Case cases[] = {
      {200, {{"Content-Type", "image/jpeg"}}, ""},
      {200, {{"content-type", "image/jpeg"}}, ""},
      {200,
       {{"Content-Type", "image/jpeg"}, {"Content-Type", "text/html"}},
       ""},
      {200,
       {{"Content-Type", "text/html"}, {"Content-Type", "image/jpeg"}},
       "only image/jpeg content type is supported, got: text/html"},
      {200,
       {{"Content-Type", "image/JPEG"}},
       "only image/jpeg content type is supported, got: image/JPEG"},
      {200,
       {{"Content-Type", "image/jpeg; charset=binary"}},
       "only image/jpeg content type is supported, got: image/jpeg; "
       "charset=binary"},
      {200,
       {{"Content-Type", "image/jpeg "}},
       "only image/jpeg content type is supported, got: image/jpeg "},
      {200, {}, "content-type header is missing in response"},
      {200,
       {{"Content-Type", ""}},
       "content-type header is missing in response"},
      {401, {{"Content-Type", "image/jpeg"}}, unauthorized},
      {404, {{"Content-Type", "image/jpeg"}}, "unexpected status code: 404"},
      {302, {}, "unexpected status code: 302"},
      {204, {}, "unexpected status code: 204"},
  };
  for (const Case& c : cases) {
    http::Response r;
    r.code = c.status;
    r.headers = c.headers;
    Status s = ValidateResponse(r);
    SCOPED_TRACE(c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(CaptureImage, RequestsPerAuthenticationType) {
  auto ctx = Context::New();
  // Basic: credentials on the first and only request.
  {
    Script script;
    script.answers = {Jpeg()};
    auto got = CaptureImage(Cam(kAuthTypeBasic), *ctx, ScriptedDeps(&script));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_EQ(
        script.requests[0],
        std::vector<std::string>{"Authorization: Basic YWRtaW46czNjcmV0IQ=="});
    EXPECT_EQ(got->camera_name, "dock");
    EXPECT_EQ(got->image_data, Bytes("JPEG"));
  }
  // None, and types 3-255: no credentials.
  for (AuthType t : {AuthType(0), AuthType(3), AuthType(200)}) {
    Script script;
    script.answers = {Jpeg()};
    ASSERT_TRUE(CaptureImage(Cam(t), *ctx, ScriptedDeps(&script)).has_value());
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_TRUE(script.requests[0].empty());
  }
  // Digest: a first GET without, a second with the answer.
  {
    Script script;
    script.answers = {
        Challenge401(
            {R"(Basic realm="cam")",
             R"(Digest realm="cam", nonce="abc", qop="auth", opaque="xyz")"}),
        Jpeg()};
    auto got = CaptureImage(Cam(kAuthTypeDigest), *ctx, ScriptedDeps(&script));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(script.requests.size(), 2u);
    EXPECT_TRUE(script.requests[0].empty());
    ASSERT_EQ(script.requests[1].size(), 1u);
    const std::string& line = script.requests[1][0];
    EXPECT_TRUE(line.starts_with(
        "Authorization: Digest username=\"admin\", realm=\"cam\", "
        "uri=\"/snap.jpg?ch=1\", nonce=\"abc\", nc=00000001, "
        "cnonce=\"0a1b2c3d4e5f6071\", qop=auth, response=\""))
        << line;
    EXPECT_TRUE(line.ends_with("\", opaque=\"xyz\"")) << line;
  }
  // Digest against a camera that needs none: one GET.
  {
    Script script;
    script.answers = {Jpeg()};
    ASSERT_TRUE(CaptureImage(Cam(kAuthTypeDigest), *ctx, ScriptedDeps(&script))
                    .has_value());
    EXPECT_EQ(script.requests.size(), 1u);
  }
}

TEST(CaptureImage, Failures) {
  const std::string unauthorized =
      "unauthorized: check authentication type, username, and password for "
      "camera";
  http::Response cut = Jpeg("JP");
  cut.body_error = Error("connection closed");
  http::Response cut404 = cut;
  cut404.code = 404;
  struct Case {
    std::string label;
    Camera camera;
    std::vector<Result<http::Response>> answers;
    std::string want;
    size_t want_requests;
  };
  Camera no_password = Cam(kAuthTypeBasic, "admin", "");
  Camera nul_url = Cam(kAuthTypeNone);
  nul_url.url = std::string("http://127.0.0.1/a\0http://other/", 32);
  Camera crlf_url = Cam(kAuthTypeNone);
  crlf_url.url = "http://127.0.0.1/a\r\nX-Injected: 1";
  Camera bad_url = Cam(kAuthTypeNone);
  bad_url.url = "bad";
  const Case cases[] = {
      {"no password",
       no_password,
       {},
       "username and password must be provided when camera requires "
       "authentication",
       0},
      {"NUL in URL",
       nul_url,
       {},
       "creating camera request: invalid control character in URL",
       0},
      {"line break in URL",
       crlf_url,
       {},
       "creating camera request: invalid control character in URL",
       0},
      {"unusable URL", bad_url, {}, "creating camera request: URL rejected", 0},
      {"no connection",
       Cam(kAuthTypeNone),
       {Fail("Could not connect")},
       "sending request to camera: Could not connect",
       1},
      {"digest retry fails",
       Cam(kAuthTypeDigest),
       {Challenge401({R"(Digest realm="r", nonce="n")"}), Fail("timed out")},
       "sending request to camera: timed out",
       2},
      {"digest refused",
       Cam(kAuthTypeDigest),
       {Challenge401({R"(Digest realm="r", nonce="n")"}), Challenge401({})},
       unauthorized,
       2},
      {"digest algorithm unknown",
       Cam(kAuthTypeDigest),
       {Challenge401({R"(Digest realm="r", nonce="n", algorithm=SHA3-512)"})},
       unauthorized,
       1},
      {"digest challenge broken",
       Cam(kAuthTypeDigest),
       {Challenge401({R"(Digest realm="r")"})},
       "sending request to camera: parsing digest challenge: no nonce",
       1},
      {"basic refused",
       Cam(kAuthTypeBasic),
       {Challenge401({})},
       unauthorized,
       1},
      {"body cut short",
       Cam(kAuthTypeNone),
       {cut},
       "reading camera response body: connection closed",
       1},
      {"status before body",
       Cam(kAuthTypeNone),
       {cut404},
       "unexpected status code: 404",
       1},
      {"not a JPEG",
       Cam(kAuthTypeNone),
       {Jpeg("BROKEN")},
       "decoding JPEG data: not a JPEG file",
       1},
  };
  auto ctx = Context::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Script script;
    script.answers = c.answers;
    auto got = CaptureImage(c.camera, *ctx, ScriptedDeps(&script));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(script.requests.size(), c.want_requests);
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(CaptureImage, EmptyBodyAndTimeLimit) {
  auto ctx = Context::New();
  Script script;
  script.answers = {Jpeg("")};
  Camera cam = Cam(kAuthTypeNone);
  cam.timeout = 5;
  auto before = std::chrono::steady_clock::now();
  auto got = CaptureImage(cam, *ctx, ScriptedDeps(&script));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->image_data.has_value());
  EXPECT_TRUE(got->image_data->empty());
  ASSERT_TRUE(script.deadline.has_value());
  EXPECT_GE(*script.deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*script.deadline,
            std::chrono::steady_clock::now() + std::chrono::seconds(5));

  for (int64_t t : {int64_t{0}, int64_t{-3}, INT64_MAX}) {
    Script s;
    s.answers = {Jpeg()};
    cam.timeout = t;
    ASSERT_TRUE(CaptureImage(cam, *ctx, ScriptedDeps(&s)).has_value());
    EXPECT_FALSE(s.deadline.has_value()) << t;
  }
}

// The reduction runs within the capture: its memory is reserved in the
// capture's budget (a budget of its own for a single capture), and its
// stop reports the command's end and the camera's time limit in the text
// of the transfer's limit.
TEST(CaptureImage, ReductionGetsTheCapturesBudgetAndTime) {
  auto ctx = Context::New();
  Script script;
  script.answers = {Jpeg(), Jpeg(), Jpeg()};
  CaptureDeps deps = ScriptedDeps(&script);
  std::vector<MemoryBudget*> budgets;
  std::vector<size_t> totals;  // a capture's own budget ends with it
  std::vector<std::string> stops;
  deps.reduce =
      [&](std::span<const uint8_t> jpeg, size_t,
          const ReduceLimits& limits) -> Result<std::vector<uint8_t>> {
    EXPECT_NE(limits.memory, nullptr);
    budgets.push_back(limits.memory ? limits.memory->budget() : nullptr);
    totals.push_back(budgets.back() ? budgets.back()->total() : 0);
    Status s = limits.stop();
    stops.push_back(s ? "" : s.error().message());
    if (!s) return Fail(s.error().Wrap("decoding JPEG data"));
    return std::vector<uint8_t>(jpeg.begin(), jpeg.end());
  };
  Camera cam = Cam(kAuthTypeNone);
  cam.timeout = 100;
  EXPECT_TRUE(CaptureImage(cam, *ctx, deps).has_value());
  MemoryBudget shared(1000);
  EXPECT_TRUE(CaptureImage(cam, *ctx, deps, &shared).has_value());
  ASSERT_EQ(budgets.size(), 2u);
  EXPECT_NE(budgets[0], nullptr);
  EXPECT_EQ(totals[0], kCaptureMemoryBudget);
  EXPECT_EQ(budgets[1], &shared);
  EXPECT_EQ(shared.used(), 0u);  // given back when the capture ends

  ctx->Cancel(Error("browser closed the connection"));
  // A fake session answers even after the end; the reduction stops.
  auto got = CaptureImage(cam, *ctx, deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "decoding JPEG data: browser closed the connection");

  // The time limit, counted from the start of the capture.
  auto ctx2 = Context::New();
  Script slow;
  slow.answers = {Jpeg()};
  CaptureDeps slow_deps = ScriptedDeps(&slow);
  slow_deps.reduce =
      [](std::span<const uint8_t>, size_t,
         const ReduceLimits& limits) -> Result<std::vector<uint8_t>> {
    Status s;
    while ((s = limits.stop())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Fail(s.error().Wrap("encoding JPEG data during compression"));
  };
  cam.timeout = 1;
  got = CaptureImage(cam, *ctx2, slow_deps);
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().message();
  const std::string prefix =
      "encoding JPEG data during compression: Operation timed out after ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  const std::string ms = text.substr(prefix.size());
  ASSERT_TRUE(ms.ends_with(" milliseconds")) << text;
  const int elapsed = std::stoi(ms);
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 2000);
}

// Sessions by URL: each waits for its own gate before answering, so a test
// decides the order in which captures finish.
struct Gates {
  std::map<std::string, std::shared_future<void>> gates;
  std::map<std::string, Result<http::Response>> answers;
};

class GatedSession : public HttpSession {
 public:
  GatedSession(Gates* g, std::string url) : g_(g), url_(std::move(url)) {}
  Result<http::Response> Get(Context& ctx,
                             std::span<const std::string>) override {
    auto it = g_->gates.find(url_);
    if (it != g_->gates.end()) {
      while (it->second.wait_for(std::chrono::milliseconds(5)) !=
             std::future_status::ready) {
        if (ctx.Done()) return Fail(*ctx.Cause());
      }
    }
    return g_->answers.at(url_);
  }
  std::string RequestUri() const override { return "/"; }

 private:
  Gates* g_;
  std::string url_;
};

TEST(CaptureImages, ResultsInCompletionOrder) {
  LogCapture log;
  Gates g;
  std::promise<void> first_done;
  g.gates["http://slow/"] = first_done.get_future().share();
  g.answers["http://slow/"] = Jpeg("SLOW");
  g.answers["http://fast/"] = Jpeg("FAST");
  g.answers["http://down/"] = Fail("Could not connect");
  std::thread releaser;
  CaptureDeps deps;
  deps.open = [&g](const std::string& url,
                   http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    return std::make_unique<GatedSession>(&g, url);
  };
  // The slow camera answers once the other two have delivered: the fast
  // one after its reduction, the failed one right away.
  deps.reduce = [&](std::span<const uint8_t> b, size_t,
                    const ReduceLimits&) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(b.begin(), b.end());
    if (out == Bytes("FAST")) {
      releaser = std::thread([&first_done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first_done.set_value();
      });
    }
    return out;
  };
  Cameras cams(3);
  cams[0].url = "http://slow/";
  cams[0].name = "slow";
  cams[1].url = "http://down/";
  cams[1].name = "down";
  cams[2].url = "http://fast/";
  cams[2].name = "fast";
  auto ctx = Context::New();
  auto results = CaptureImages(cams, *ctx, deps);
  releaser.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].camera_name, "slow");
  EXPECT_EQ(results[2].image_data, Bytes("SLOW"));
  EXPECT_FALSE(results[2].has_error);
  for (const auto& r : results) {
    if (r.camera_name == "down") {
      EXPECT_TRUE(r.has_error);
      EXPECT_TRUE(r.image_data.empty());
      EXPECT_EQ(r.error, "sending request to camera: Could not connect");
    }
    if (r.camera_name != "down") EXPECT_EQ(r.error, "");
    if (r.camera_name == "fast") {
      EXPECT_EQ(r.image_data, Bytes("FAST"));
    }
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "level=ERROR msg=\"capturing image from camera down: sending "
            "request to camera: Could not connect\"");
}

TEST(CaptureImages, EndingTheContextEndsEveryCapture) {
  LogCapture log;
  Gates g;
  std::promise<void> never;
  auto gate = never.get_future().share();
  Cameras cams(4);
  for (size_t i = 0; i < cams.size(); ++i) {
    cams[i].url = "http://cam" + std::to_string(i) + "/";
    cams[i].name = "cam" + std::to_string(i);
    g.gates[cams[i].url] = gate;
    g.answers[cams[i].url] = Jpeg();
  }
  CaptureDeps deps = ScriptedDeps(nullptr);
  deps.open = [&g](const std::string& url,
                   http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    return std::make_unique<GatedSession>(&g, url);
  };
  auto ctx = Context::New();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  auto results = CaptureImages(cams, *ctx, deps);
  canceller.join();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_TRUE(r.has_error) << r.camera_name;
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_NE(log.lines()[0].find(": sending request to camera: cancelled by "
                                "user interrupt\""),
            std::string::npos)
      << log.lines()[0];

  EXPECT_TRUE(CaptureImages({}, *ctx, deps).empty());
}

// The threads of this process now.
size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Many cameras: never more than kCaptureThreads captures (and threads) at
// once, each camera once, every result delivered.
TEST(CaptureImages, ManyCamerasShareABoundedNumberOfThreads) {
  const size_t before = ThreadCount();
  std::mutex mu;
  size_t running = 0, most_running = 0, most_threads = 0;
  std::map<std::string, int> asked;
  Gates g;
  Cameras cams(300);
  for (size_t i = 0; i < cams.size(); ++i) {
    cams[i].url = "http://cam" + std::to_string(i) + "/";
    cams[i].name = "cam" + std::to_string(i);
    g.answers[cams[i].url] = Jpeg();
  }
  CaptureDeps deps = ScriptedDeps(nullptr);
  deps.open = [&](const std::string& url,
                  http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    {
      std::lock_guard lock(mu);
      ++asked[url];
      most_running = std::max(most_running, ++running);
      most_threads = std::max(most_threads, ThreadCount());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    --running;
    return std::make_unique<GatedSession>(&g, url);
  };
  auto ctx = Context::New();
  auto results = CaptureImages(cams, *ctx, deps);
  ASSERT_EQ(results.size(), cams.size());
  for (const auto& r : results) EXPECT_FALSE(r.has_error) << r.camera_name;
  EXPECT_EQ(asked.size(), cams.size());
  for (const auto& [url, n] : asked) EXPECT_EQ(n, 1) << url;
  EXPECT_LE(most_running, kCaptureThreads);
  EXPECT_LE(most_threads, before + kCaptureThreads);
}

// A camera's time limit counts from the command's start: one that waited
// for a thread longer than its limit fails without a request.
TEST(CaptureImages, WaitingForAThreadCountsAgainstTheTimeLimit) {
  LogCapture log;
  Gates g;
  std::promise<void> release;
  auto gate = release.get_future().share();
  Cameras cams(kCaptureThreads + 1);
  for (size_t i = 0; i < cams.size(); ++i) {
    cams[i].url = "http://cam" + std::to_string(i) + "/";
    cams[i].name = "cam" + std::to_string(i);
    cams[i].timeout = 1;
    g.answers[cams[i].url] = Jpeg();
    if (i < kCaptureThreads) g.gates[cams[i].url] = gate;
  }
  CaptureDeps deps = ScriptedDeps(nullptr);
  deps.open = [&g](const std::string& url,
                   http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    return std::make_unique<GatedSession>(&g, url);
  };
  // The first cameras hold every thread past the last camera's limit.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    release.set_value();
  });
  auto ctx = Context::New();
  auto results = CaptureImages(cams, *ctx, deps);
  releaser.join();
  ASSERT_EQ(results.size(), cams.size());
  const std::string last = cams.back().name;
  for (const auto& r : results) {
    EXPECT_EQ(r.has_error, r.camera_name == last) << r.camera_name;
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "level=ERROR msg=\"capturing image from camera " + last +
      ": sending request to camera: Operation timed out after 1"))
      << log.lines()[0];
}

// One camera takes the whole shared budget: another that needs a byte
// more fails with the refusal, and the first still delivers its image.
TEST(CaptureImages, CamerasShareOneMemoryBudget) {
  LogCapture log;
  Gates g;
  g.answers["http://greedy/"] = Jpeg("GREEDY");
  g.answers["http://late/"] = Jpeg("LATE");
  std::promise<void> taken;
  auto taken_future = taken.get_future().share();
  g.gates["http://late/"] = taken_future;
  std::promise<void> late_done;
  CaptureDeps deps = ScriptedDeps(nullptr);
  deps.open = [&g](const std::string& url,
                   http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    return std::make_unique<GatedSession>(&g, url);
  };
  deps.reduce =
      [&](std::span<const uint8_t> b, size_t,
          const ReduceLimits& limits) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(b.begin(), b.end());
    if (out == Bytes("GREEDY")) {
      EXPECT_TRUE(limits.memory->TryGrow(kCaptureMemoryBudget));
      taken.set_value();
      late_done.get_future().wait();
      return out;
    }
    if (!limits.memory->TryGrow(1)) {
      late_done.set_value();
      return Fail(
          limits.memory->budget()->Refusal(1).Wrap("decoding JPEG data"));
    }
    late_done.set_value();
    return out;
  };
  Cameras cams(2);
  cams[0].url = "http://greedy/";
  cams[0].name = "greedy";
  cams[1].url = "http://late/";
  cams[1].name = "late";
  auto ctx = Context::New();
  auto results = CaptureImages(cams, *ctx, deps);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.camera_name);
    EXPECT_EQ(r.has_error, r.camera_name == "late");
    EXPECT_EQ(r.image_data,
              r.camera_name == "late" ? Bytes("") : Bytes("GREEDY"));
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "level=ERROR msg=\"capturing image from camera late: decoding JPEG "
            "data: the cameras' memory budget of 268435456 bytes cannot take "
            "1 more bytes\"");
}

// With a budget for the images together, each image is reduced once, to
// the largest size whose Base64 text fits an equal share.
TEST(CaptureImages, ImagesAreReducedOnceToTheirShare) {
  struct Case {
    std::string name;
    size_t budget;
    std::vector<std::string> bodies;  // one camera each
    size_t want_limit;                // what every reduction is asked for
    std::vector<size_t> want_shares;  // on_share's calls
  };
  const std::string big(150, 'B'), small(20, 's');
  const Case cases[] = {
      {"no budget", SIZE_MAX, {big, big}, kImageSizeLimit, {}},
      // 4 x 273068 bytes of Base64 fit: the usual limit stays.
      {"room for the largest",
       4 * 273068,
       {big, big, big, big},
       kImageSizeLimit,
       {}},
      {"shared: 3 x 100 bytes of Base64", 300, {big, big, small}, 75, {100}},
      {"a share that is not a multiple of four",
       3 * 103,
       {big, small, big},
       75,
       {103}},
      {"every image within its share", 300, {small, small, small}, 75, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gates g;
    Cameras cams;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      const std::string url = "http://cam" + std::to_string(i) + "/";
      g.answers[url] = Jpeg(c.bodies[i]);
      cams.push_back(Camera{});
      cams.back().url = url;
      cams.back().name = "cam" + std::to_string(i);
    }
    CaptureDeps deps = ScriptedDeps(nullptr);
    deps.open = [&g](const std::string& url,
                     http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
      return std::make_unique<GatedSession>(&g, url);
    };
    std::mutex mu;
    std::vector<size_t> limits_seen;
    deps.reduce = [&](std::span<const uint8_t> b, size_t limit,
                      const ReduceLimits&) -> Result<std::vector<uint8_t>> {
      std::lock_guard lock(mu);
      limits_seen.push_back(limit);
      if (b.size() <= limit) return std::vector<uint8_t>(b.begin(), b.end());
      return std::vector<uint8_t>(limit - 1, 'r');
    };
    std::vector<size_t> shares;
    auto ctx = Context::New();
    auto results = CaptureImages(cams, *ctx, deps, c.budget, [&](size_t share) {
      shares.push_back(share);
    });
    EXPECT_EQ(limits_seen, std::vector<size_t>(c.bodies.size(), c.want_limit));
    EXPECT_EQ(shares, c.want_shares);
    size_t base64 = 0;
    for (const auto& r : results) {
      EXPECT_FALSE(r.has_error);
      base64 += Base64Length(r.image_data.size());
    }
    EXPECT_LE(base64, c.budget);
  }
}

TEST(FitImages, SharesTheBudget) {
  LogCapture log;
  auto make = [](std::string name, size_t size) {
    return CaptureImagesResult{std::move(name), std::vector<uint8_t>(size, 7),
                               false};
  };
  std::vector<CaptureImagesResult> results = {
      make("big1", 300000), make("small", 3000),
      CaptureImagesResult{"failed", {}, true}, make("big2", 250000),
      make("stubborn", 200000)};
  std::map<std::string, size_t> limits;
  std::mutex mu;
  // Reduces to just below the limit; "stubborn" cannot go below 150000.
  LimitedReducer reduce =
      [&](std::span<const uint8_t> in, size_t limit,
          const ReduceLimits&) -> Result<std::vector<uint8_t>> {
    {
      std::lock_guard lock(mu);
      limits[std::to_string(in.size())] = limit;
    }
    if (in.size() == 200000 && limit < 150000) {
      return Fail("cannot compress image below " + std::to_string(limit) +
                  " bytes");
    }
    return std::vector<uint8_t>(std::min(in.size(), limit - 1), 7);
  };
  const size_t budget = 400000;
  FitImages(&results, budget, reduce);
  size_t total = 0;
  for (const auto& r : results) total += Base64Length(r.image_data.size());
  EXPECT_LE(total, budget);
  EXPECT_EQ(results[1].image_data.size(), 3000u);  // below its share: kept
  EXPECT_FALSE(results[1].has_error);
  EXPECT_TRUE(results[2].has_error);
  // The three large ones share what the small one left: (400000 - 4000) / 3.
  const size_t limit = (400000 - 4000) / 3 / 4 * 3;
  EXPECT_EQ(limits["300000"], limit);
  EXPECT_EQ(limits["250000"], limit);
  EXPECT_EQ(results[0].image_data.size(), limit - 1);
  EXPECT_FALSE(results[0].has_error);
  EXPECT_TRUE(results[4].has_error);
  EXPECT_TRUE(results[4].image_data.empty());
  EXPECT_EQ(results[4].error,
            "cannot compress image below " + std::to_string(limit) + " bytes");
  EXPECT_EQ(results[0].error, "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "level=ERROR msg=\"capturing image from camera stubborn: cannot "
            "compress image below " +
                std::to_string(limit) + " bytes\"");

  // Everything fits already: nothing is reduced.
  std::vector<CaptureImagesResult> small = {make("a", 1000), make("b", 2000)};
  FitImages(&small, Base64Length(1000) + Base64Length(2000),
            [](std::span<const uint8_t>, size_t,
               const ReduceLimits&) -> Result<std::vector<uint8_t>> {
              ADD_FAILURE() << "reduced";
              return Fail("no");
            });
  EXPECT_EQ(small[1].image_data.size(), 2000u);
}

}  // namespace
}  // namespace brantel::camera
