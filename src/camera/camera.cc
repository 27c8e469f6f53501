#include "camera/camera.h"

#include <string>

#include "base/utf8.h"

namespace brantel::camera {

void Camera::DescribeJson(json::FieldSet& f) {
  f.String("url", &url);
  f.String("name", &name);
  f.Custom("authType", [this](json::Value& v) {
    if (v.kind() == json::Value::Kind::kNull) return;
    int64_t number;
    if (!v.GetInt(&number)) return;
    if (number < 0 || number > 255) {
      v.TypeFailure("uint8");
      return;
    }
    auth_type = static_cast<AuthType>(number);
  });
  f.String("username", &username);
  f.String("password", &password);
  f.Int("timeout", &timeout);
}

void CaptureRequest::DescribeJson(json::FieldSet& f) {
  f.RecordList("cameras", &cameras);
}

void ImageMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("cameraName");
  w.String(camera_name);
  w.Key("imageData");
  if (image_data) {
    w.Bytes(*image_data);
  } else {
    w.Null();
  }
  w.EndObject();
}

void CaptureImagesResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("cameraName");
  w.String(camera_name);
  if (!image_data.empty()) {
    w.Key("imageData");
    w.Bytes(image_data);
  }
  w.Key("hasError");
  w.Bool(has_error);
  if (!error.empty()) {
    w.Key("error");
    if (error.size() <= kResultErrorLimit) {
      w.String(error);
    } else {
      w.String(std::string(utf8::Prefix(error, kResultErrorLimit - 3)) + "...");
    }
  }
  w.EndObject();
}

}  // namespace brantel::camera
