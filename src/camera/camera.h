// Camera records: the settings of an IP camera and the results of
// capturing a snapshot from it.
//
// A Camera arrives as the request data of a single capture and, as a list,
// in the CaptureRequest of a capture from several cameras.
#ifndef BRANTEL_CAMERA_CAMERA_H_
#define BRANTEL_CAMERA_CAMERA_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brantel::camera {

// Selects the authentication of a camera's snapshot request. Values 3 to
// 255 send no credentials.
using AuthType = uint8_t;
inline constexpr AuthType kAuthTypeNone = 0;
inline constexpr AuthType kAuthTypeBasic = 1;   // RFC 7617, first request
inline constexpr AuthType kAuthTypeDigest = 2;  // RFC 7616, on challenge

// One camera's settings.
struct Camera {
  static constexpr const char* kJsonName = "Camera";

  std::string url;         // "url", fetched with GET
  std::string name;        // "name"
  AuthType auth_type = 0;  // "authType"; a number outside 0-255 fails
  std::string username;    // "username"
  std::string password;    // "password"; never logged
  int64_t timeout = 0;     // "timeout", whole seconds; <= 0: no limit

  void DescribeJson(json::FieldSet& f);
};

using Cameras = std::vector<Camera>;

// The request data of a capture from several cameras: the "cameras"
// member of a scale configuration. The configuration's other members are
// decoded alongside by the command handler, under this record's name, so
// that a member of the wrong kind fails as it does for the scales.
struct CaptureRequest {
  static constexpr const char* kJsonName = "Config";

  std::optional<Cameras> cameras;  // "cameras"

  void DescribeJson(json::FieldSet& f);
};

// The result of one capture.
struct ImageMessage {
  std::string camera_name;                         // "cameraName"
  std::optional<std::vector<uint8_t>> image_data;  // "imageData", Base64;
                                                   // null when absent
  void WriteJson(json::Writer& w) const;
};

// The longest failure text a CaptureImagesResult carries: enough for every
// text of the capture, while a camera that echoes a huge header back cannot
// crowd the other cameras' images out of the reply.
inline constexpr size_t kResultErrorLimit = 1024;

// One element of the result of a capture from several cameras.
struct CaptureImagesResult {
  std::string camera_name;          // "cameraName"
  std::vector<uint8_t> image_data;  // "imageData", left out when empty
  bool has_error = false;           // "hasError", always written
  // "error", after "hasError": why the capture failed, the text a single
  // capture would send, cut to kResultErrorLimit bytes (then ending in
  // "..."); left out when empty.
  std::string error;

  void WriteJson(json::Writer& w) const;
};

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_CAMERA_H_
