#include "camera/camera.h"

#include <gtest/gtest.h>

namespace brantel::camera {
namespace {

TEST(CameraDecode, AuthTypeMustFitEightBits) {
  struct Case {
    std::string json;
    AuthType want;
    std::string want_error;
  };
  const Case cases[] = {
      {R"({"name":"dock","authType":3})", 3, ""},
      {R"({"name":"dock","authType":255})", 255, ""},
      {R"({"name":"dock","authType":256})", 0,
       "json: cannot unmarshal number into field Camera.authType of type "
       "uint8"},
      {R"({"authType":-1,"name":"dock"})", 0,
       "json: cannot unmarshal number into field Camera.authType of type "
       "uint8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Camera camera;
    auto s = json::Decode(c.json, &camera);
    EXPECT_EQ(s ? "" : s.error().message(), c.want_error);
    EXPECT_EQ(camera.auth_type, c.want);
    EXPECT_EQ(camera.name, "dock");
    EXPECT_EQ(camera.timeout, 0);
  }
}

TEST(CaptureRequestDecode, CamerasIgnoreKeyCaseAndNullClears) {
  CaptureRequest request;
  auto s =
      json::Decode(R"({"TYPE":"IP","Cameras":[{"name":"dock","authType":2,)"
                   R"("url":"http://c/snap.jpg","timeout":5},null]})",
                   &request);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(request.cameras.has_value());
  ASSERT_EQ(request.cameras->size(), 2u);
  EXPECT_EQ((*request.cameras)[0].name, "dock");
  EXPECT_EQ((*request.cameras)[0].auth_type, kAuthTypeDigest);
  EXPECT_EQ((*request.cameras)[0].url, "http://c/snap.jpg");
  EXPECT_EQ((*request.cameras)[0].timeout, 5);
  EXPECT_EQ((*request.cameras)[1].url, "");

  ASSERT_TRUE(json::Decode(R"({"cameras":null})", &request));
  EXPECT_FALSE(request.cameras.has_value());
}

TEST(CameraRecords, ImageDataWhenEmptyOrMissing) {
  EXPECT_EQ(json::Encode(ImageMessage{"dock", std::nullopt}),
            R"({"cameraName":"dock","imageData":null})");
  EXPECT_EQ(json::Encode(ImageMessage{"dock", std::vector<uint8_t>{}}),
            R"({"cameraName":"dock","imageData":""})");
  EXPECT_EQ(
      json::Encode(ImageMessage{"dock", std::vector<uint8_t>{0xFF, 0xD8}}),
      R"({"cameraName":"dock","imageData":"/9g="})");
  EXPECT_EQ(json::Encode(CaptureImagesResult{"dock", {}, true}),
            R"({"cameraName":"dock","hasError":true})");
  EXPECT_EQ(json::Encode(CaptureImagesResult{"dock", {0xFF}, false}),
            R"({"cameraName":"dock","imageData":"/w==","hasError":false})");
}

TEST(CameraRecords, FailedResultCarriesItsReasonCutToTheLimit) {
  EXPECT_EQ(json::Encode(CaptureImagesResult{
                "dock", {}, true, "unexpected status code: 500"}),
            R"({"cameraName":"dock","hasError":true,)"
            R"("error":"unexpected status code: 500"})");

  // A camera's own text (here its content type) can be long: the result
  // keeps its start, cut before a whole character, and says it is cut.
  const std::string head = "only image/jpeg content type is supported, got: ";
  struct Case {
    std::string error;
    std::string want;
  };
  const std::string fits =
      head + std::string(kResultErrorLimit - head.size(), 'x');
  const std::string pad(kResultErrorLimit - 3 - head.size() - 1, 'x');
  const Case cases[] = {
      {fits, fits},
      {fits + "x", fits.substr(0, kResultErrorLimit - 3) + "..."},
      // "é" is two bytes; its first would be the last byte kept.
      {head + pad + "\xc3\xa9" + "tail", head + pad + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.size());
    std::string text =
        json::Encode(CaptureImagesResult{"dock", {}, true, c.error});
    EXPECT_EQ(text, R"({"cameraName":"dock","hasError":true,"error":")" +
                        c.want + "\"}");
    EXPECT_LE(c.want.size(), kResultErrorLimit);
  }
}

}  // namespace
}  // namespace brantel::camera
