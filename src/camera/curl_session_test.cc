/*
 * Exercises OpenHttpSession over a fake HTTP client that is given its answer in advance. One test
 * drives whole captures through CaptureImage and compares the image or the error text. The others
 * open a session directly, to check the request URI it reports and how a body waits on a shared
 * memory budget. In the budget test, KeepBodiesIn has to come before Get, which installs its body
 * accounting only when a reservation is set.
 */
#include "camera/curl_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/http_fakes.h"
#include "camera/budget.h"

namespace brantel::camera {
namespace {

// An empty `type` leaves the header list empty rather than adding a blank Content-Type, which is
// what the "no content type" case relies on.
http::Response Answer(long code, std::string type, std::string body) {
  http::Response r;
  r.code = code;
  if (!type.empty()) r.headers = {{"Content-Type", type}};
  r.body.assign(body.begin(), body.end());
  return r;
}

// The returned deps keep a reference to `client`, so the client must outlive them.
CaptureDeps DepsOn(http::FakeClient& client) {
  CaptureDeps deps;
  deps.open = [&client](const std::string& url, http::Deadline deadline) {
    return OpenHttpSession(client, url, deadline);
  };
  // Hands the bytes back unchanged, so the captured image can be compared directly with the
  // answer's body.
  deps.reduce = [](std::span<const uint8_t> jpeg, size_t, const ReduceLimits&) {
    return Result<std::vector<uint8_t>>(
        std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  };
  deps.cnonce = []() -> Result<std::string> { return "0a1b2c3d4e5f6071"; };
  return deps;
}

TEST(OpenHttpSession, CaptureThroughTheClient) {
  struct Case {
    const char* label;
    std::string url;
    http::Response answer;
    std::string want;  // the failure, or the image
  };
  // The last two cases fail at different steps: a bad port is refused while the address is parsed,
  // so no session exists, whereas a missing host opens and fails only when the request is sent.
  const Case cases[] = {
      {"image", "http://cam:81/snap.jpg?ch=1",
       Answer(200, "image/jpeg", "JPEG"), "JPEG"},
      {"video stream", "http://cam/snap.jpg",
       Answer(200, "multipart/x-mixed-replace; boundary=b", "--b..."),
       "only image/jpeg content type is supported, got: "
       "multipart/x-mixed-replace; boundary=b"},
      {"error page", "http://cam/snap.jpg", Answer(404, "text/html", "<html>"),
       "unexpected status code: 404"},
      {"no content type", "http://cam/snap.jpg", Answer(200, "", "JPEG"),
       "content-type header is missing in response"},
      {"no host", "http:///snap.jpg", Answer(200, "image/jpeg", "JPEG"),
       "sending request to camera: no host in address"},
      {"unusable", "http://cam:8o/", Answer(200, "image/jpeg", "JPEG"),
       "creating camera request: Port number was not a decimal number "
       "between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::FakeClient client;
    client.Answer(c.answer);
    Camera camera;
    camera.name = "dock";
    camera.url = c.url;
    camera.timeout = 5;
    auto ctx = Context::New();
    // Taken before the capture starts, so a deadline of start plus the 5 second timeout cannot
    // fall earlier than `before` + 5 s, however slow the run.
    auto before = std::chrono::steady_clock::now();
    auto image = CaptureImage(camera, *ctx, DepsOn(client));
    if (c.want == "JPEG") {
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(
          std::string(image->image_data->begin(), image->image_data->end()),
          "JPEG");
      auto sent = client.sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "GET");
      EXPECT_EQ(sent[0].address.host, "cam");
      EXPECT_EQ(sent[0].address.port, "81");
      EXPECT_EQ(sent[0].body_limit, kBodyLimit);
      ASSERT_TRUE(sent[0].deadline);
      EXPECT_GE(*sent[0].deadline, before + std::chrono::seconds(5));
      continue;
    }
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.want);
  }
}

TEST(OpenHttpSession, RequestUriIsPathAndQuery) {
  http::FakeClient client;
  const std::pair<std::string, std::string> cases[] = {
      {"http://cam/snap.jpg?ch=1&x=%41", "/snap.jpg?ch=1&x=%41"},
      {"http://cam", "/"},
      {"http://cam?ch=1", "/?ch=1"},
  };
  for (const auto& [url, want] : cases) {
    auto session = OpenHttpSession(client, url, std::nullopt);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ((*session)->RequestUri(), want) << url;
  }
}

TEST(OpenHttpSession, ABodyWaitsForMemoryThatOthersHoldUntilItsTimeLimit) {
  // Another capture holds all but 100 bytes of the budget, reducing its
  // image; a body of 1000 bytes waits for it instead of failing.
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "held");
    http::FakeClient client;
    client.Answer(Answer(200, "image/jpeg", std::string(1000, 'j')));
    MemoryBudget budget(10000);
    Reservation other(&budget);
    ASSERT_TRUE(other.TryGrow(9900));
    Reservation memory(&budget);
    // The 300 ms limit leaves room for the release at 100 ms, and bounds the wait when nothing is
    // released.
    auto session = OpenHttpSession(
        client, "http://cam/snap.jpg",
        std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    ASSERT_TRUE(session) << session.error().message();
    (*session)->KeepBodiesIn(&memory);
    std::thread reducer;
    if (released) {
      reducer = std::thread([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.Clear();
      });
    }
    auto ctx = Context::New();
    auto response = (*session)->Get(*ctx, {});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the program.
    if (reducer.joinable()) reducer.join();
    // Get succeeds even when the wait times out, since the header fields did arrive; the failure
    // is reported in `body_error`.
    ASSERT_TRUE(response) << response.error().message();
    if (released) {
      EXPECT_FALSE(response->body_error) << response->body_error->message();
      EXPECT_EQ(response->body.size(), 1000u);
      EXPECT_EQ(memory.held(), 1000u);
    } else {
      ASSERT_TRUE(response->body_error);
      EXPECT_TRUE(response->body_error->message().starts_with(
          "Operation timed out after "))
          << response->body_error->message();
    }
  }
}

}  // namespace
}  // namespace brantel::camera
