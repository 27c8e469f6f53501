/*
 * Runs the two camera handlers against fake cameras and checks both the encoded reply and the
 * captured log lines. The request's URLs steer everything: a session reads the image size, or a
 * failure, from its URL, so a test sets up cameras purely through the JSON it sends. Original
 * images consist of 'J' bytes and reduced ones of 'K' bytes, which lets the reply's Base64 show
 * which of the two a camera delivered. A LogCapture has to exist before the handler runs, since
 * its lines are compared afterwards.
 */
#include "cmd/camera_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/handler_fakes.h"
#include "testing/log_capture.h"

namespace brantel::cmd {
namespace {

using camera::CaptureDeps;
using camera::HttpSession;
using testing::LogCapture;

// Every camera answers 200 with an image of the size its URL names
// ("http://cam/123"), or fails for "http://down/".
class SizedSession : public HttpSession {
 public:
  explicit SizedSession(std::string url) : url_(std::move(url)) {}
  Result<http::Response> Get(Context&, std::span<const std::string>) override {
    // Must come before the size is parsed: nothing follows the last slash here, and std::stoul
    // throws on an empty string.
    if (url_ == "http://down/") return Fail("Could not connect");
    http::Response r;
    r.code = 200;
    r.headers = {{"Content-Type", "image/jpeg"}};
    r.body.assign(std::stoul(url_.substr(url_.rfind('/') + 1)), 'J');
    return r;
  }
  std::string RequestUri() const override { return "/"; }

 private:
  std::string url_;
};

CaptureDeps SizedDeps() {
  CaptureDeps deps;
  deps.open = [](const std::string& url,
                 http::Deadline) -> Result<std::unique_ptr<HttpSession>> {
    // Each session keeps the URL it was opened with, because Get ignores its own arguments and
    // answers from that URL alone.
    return std::make_unique<SizedSession>(url);
  };
  // An image above the limit becomes limit - 1 bytes of 'K'.
  deps.reduce =
      [](std::span<const uint8_t> b, size_t limit,
         const camera::ReduceLimits&) -> Result<std::vector<uint8_t>> {
    if (b.size() <= limit) return std::vector<uint8_t>(b.begin(), b.end());
    // 'K' instead of 'J' marks the image as reduced: "KKK" encodes to "S0tL", "JJJ" to "SkpK".
    return std::vector<uint8_t>(limit - 1, 'K');
  };
  // The same text on each call keeps runs repeatable.
  deps.cnonce = []() -> Result<std::string> { return "0000000000000000"; };
  return deps;
}

// Sends one request through a fresh bench and returns the reply's text. Any name but
// "CaptureImage" selects CaptureImages; a null `reduce` keeps the reducer of SizedDeps.
std::string Reply(const std::string& name, const std::string& request_data,
                  camera::LimitedReducer reduce = nullptr) {
  HandlerBench bench;
  bench.devices.camera = SizedDeps();
  if (reduce) bench.devices.camera.reduce = std::move(reduce);
  return bench.Reply(name == "CaptureImage" ? CaptureImage : CaptureImages,
                     name, request_data);
}

// Replies are compared as whole strings, so member order and left-out members count too. An empty
// image is a success with "imageData":"", while a failed camera in a list has "hasError" and
// "error" and no "imageData".
TEST(CameraHandlers, RepliesAndLog) {
  struct Case {
    std::string name, request_data, want_reply;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"CaptureImage",
       R"({"url":"http://cam/4","name":"dock"})",
       R"({"command":"CaptureImage","responseData":{"cameraName":"dock","imageData":"SkpKSg=="}})",
       {}},
      {"CaptureImage",
       R"({"url":"http://cam/0","name":"dock"})",
       R"({"command":"CaptureImage","responseData":{"cameraName":"dock","imageData":""}})",
       {}},
      {"CaptureImage",
       R"({"url":"http://down/","name":"dock"})",
       R"({"command":"CaptureImage","error":"sending request to camera: Could not connect","responseData":null})",
       {R"(level=ERROR msg="sending request to camera: Could not connect")"}},
      {"CaptureImage",
       R"({"url":"http://cam/4","authType":256})",
       R"({"command":"CaptureImage","error":"json: cannot unmarshal number into field Camera.authType of type uint8","responseData":null})",
       {R"(level=ERROR msg="json: cannot unmarshal number into field Camera.authType of type uint8")"}},
      {"CaptureImages",
       "{}",
       R"({"command":"CaptureImages","error":"no cameras configured","responseData":null})",
       {R"(level=ERROR msg="no cameras configured")"}},
      {"CaptureImages",
       R"({"cameras":[]})",
       R"({"command":"CaptureImages","error":"no cameras configured","responseData":null})",
       {R"(level=ERROR msg="no cameras configured")"}},
      {"CaptureImages",
       R"({"cameras":[{"url":"http://down/","name":"a"}]})",
       R"({"command":"CaptureImages","responseData":[{"cameraName":"a","hasError":true,"error":"sending request to camera: Could not connect"}]})",
       {R"(level=ERROR msg="capturing image from camera a: sending request to camera: Could not connect")"}},
      // The cameras come inside a scale configuration, whose members are
      // checked for their kinds too.
      {"CaptureImages",
       R"({"portNo":"4001","cameras":[{"url":"http://cam/4","name":"a"}]})",
       R"({"command":"CaptureImages","error":"json: cannot unmarshal string into field Config.portNo of type int64","responseData":null})",
       {R"(level=ERROR msg="unmarshalling scale config: json: cannot unmarshal string into field Config.portNo of type int64")"}},
      {"CaptureImages",
       R"({"cameras":{"url":"http://cam/4"}})",
       R"({"command":"CaptureImages","error":"json: cannot unmarshal object into field Config.cameras of type []Camera","responseData":null})",
       {R"(level=ERROR msg="unmarshalling scale config: json: cannot unmarshal object into field Config.cameras of type []Camera")"}},
      {"CaptureImages",
       "",
       R"({"command":"CaptureImages","error":"unexpected end of JSON input","responseData":null})",
       {R"(level=ERROR msg="unmarshalling scale config: unexpected end of JSON input")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_data);
    // Created anew for each case, so that a case sees only its own lines.
    LogCapture log;
    EXPECT_EQ(Reply(c.name, c.request_data), c.want_reply);
    EXPECT_EQ(log.lines(), c.want_log);
  }
}

TEST(CameraHandlers, ManyLargeImagesShareTheBrowserLimit) {
  // Eight images of 200000 bytes would take 8 x 266668 bytes of Base64:
  // each is reduced once, to its share, and never again.
  auto cameras_of = [](size_t bytes) {
    std::string cameras;
    for (int i = 0; i < 8; ++i) {
      if (i) cameras += ",";
      cameras += R"({"url":"http://cam/)" + std::to_string(bytes) +
                 R"(","name":"c)" + std::to_string(i) + "\"}";
    }
    return R"({"cameras":[)" + cameras + "]}";
  };
  // SizedDeps' reduction, counting its calls: one an image.
  std::atomic<int> reductions = 0;
  // Holds the counter by reference, so the copies handed to Reply all add to the same number.
  camera::LimitedReducer counted = [&reductions, sized = SizedDeps().reduce](
                                       std::span<const uint8_t> b, size_t limit,
                                       const camera::ReduceLimits& limits) {
    ++reductions;
    return sized(b, limit, limits);
  };
  LogCapture log;
  std::string reply = Reply("CaptureImages", cameras_of(200000), counted);
  EXPECT_LE(reply.size(), kBrowserMessageLimit);
  // The fake reducer stays one byte under its limit, which costs at most 4 Base64 characters an
  // image, 32 for eight. A reply 100 bytes or more short would mean that budget went unused.
  EXPECT_GT(reply.size(), kBrowserMessageLimit - 100);
  EXPECT_EQ(reply.find("\"hasError\":true"), std::string::npos);
  size_t images = 0;
  // Matches only images that begin with reduced bytes; stepping `at` forward keeps the search from
  // finding the same one again.
  for (size_t at = 0;
       (at = reply.find("\"imageData\":\"S0tL", at)) != std::string::npos;
       ++at) {
    ++images;
  }
  EXPECT_EQ(images, 8u);
  EXPECT_EQ(reductions, 8);
  // Asserted, since the next check indexes the first line. A single line also shows that the
  // second, whole-reply reduction did not run.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "level=WARN msg=\"images of 8 cameras could exceed the browser's "
      "message limit of 1048576 bytes: reducing the images to a shared "
      "budget of "))
      << log.lines()[0];

  // Eight images that fit together are left alone, without a word.
  LogCapture quiet;
  reductions = 0;
  // 90000 bytes take 120000 characters of Base64, so eight take 960000 and leave room for the rest
  // of the reply below 1048576.
  reply = Reply("CaptureImages", cameras_of(90000), counted);
  EXPECT_EQ(reply.find("S0tL"), std::string::npos);
  EXPECT_EQ(reply.find("\"hasError\":true"), std::string::npos);
  EXPECT_LE(reply.size(), kBrowserMessageLimit);
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
  // The reducer is still called once an image, but returns the bytes unchanged because they are
  // within its limit.
  EXPECT_EQ(reductions, 8);

  // Images that cannot be reduced far enough are marked failed; the reply
  // still fits.
  LogCapture log2;
  reply =
      Reply("CaptureImages", cameras_of(200000),
            [](std::span<const uint8_t>, size_t limit,
               const camera::ReduceLimits&) -> Result<std::vector<uint8_t>> {
              return Fail("cannot compress image below " +
                          std::to_string(limit) + " bytes");
            });
  EXPECT_LE(reply.size(), kBrowserMessageLimit);
  EXPECT_EQ(reply.find("imageData"), std::string::npos);
  // One WARN for the shared budget and one ERROR for each of the eight failed cameras.
  EXPECT_EQ(log2.lines().size(), 9u);
}

}  // namespace
}  // namespace brantel::cmd
