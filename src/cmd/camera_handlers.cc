#include "cmd/camera_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "camera/capture.h"
#include "scale/records.h"

namespace brantel::cmd {
namespace {

// The reply data of "CaptureImages": a JSON array of results.
struct ResultList {
  const std::vector<camera::CaptureImagesResult>& results;
  void WriteJson(json::Writer& w) const {
    w.BeginArray();
    for (const auto& r : results) r.WriteJson(w);
    w.EndArray();
  }
};

}  // namespace

void CaptureImage(const HandlerArgs& args, OutgoingMessage& reply) {
  RunHandler<camera::Camera, camera::ImageMessage>(
      args.command, reply, "%v", "%v", [&](camera::Camera& cam) {
        auto image = camera::CaptureImage(cam, args.ctx, args.devices.camera);
        if (!image) {
          return DeviceResult<camera::ImageMessage>{std::nullopt,
                                                    std::move(image.error())};
        }
        return DeviceResult<camera::ImageMessage>{std::move(*image),
                                                  std::nullopt};
      });
}

void CaptureImages(const HandlerArgs& args, OutgoingMessage& reply) {
  // The cameras come inside a scale configuration, whose members are
  // checked for their kinds as the scale commands check them.
  scale::Config config{};
  camera::CaptureRequest request{};
  json::FieldSet fields;
  config.DescribeJson(fields);
  request.DescribeJson(fields);
  if (auto s = json::DecodeFields(args.command.request_data, fields,
                                  camera::CaptureRequest::kJsonName);
      !s) {
    reply.error = s.error().message();
    log::Error("unmarshalling scale config: " + s.error().message());
    return;
  }
  if (!request.cameras || request.cameras->empty()) {
    reply.error = "no cameras configured";
    log::Error("no cameras configured");
    return;
  }
  // The reply's text besides the images' Base64, with every camera
  // giving an image, is known before any image arrives: the images share
  // what is left of the limit. A failed camera's result carries its reason
  // instead of an image, up to kResultErrorLimit bytes; should the reasons
  // make the reply too large, the check below makes it fit.
  std::vector<camera::CaptureImagesResult> results;
  for (const camera::Camera& c : *request.cameras) {
    results.push_back({c.name, {0}, false, {}});  // Base64 "AA=="
  }
  reply.response_data = json::Encode(ResultList{results});
  const size_t frame =
      json::Encode(reply).size() - results.size() * camera::Base64Length(1);
  const size_t images_budget =
      frame < kBrowserMessageLimit ? kBrowserMessageLimit - frame : 0;
  const size_t cameras = request.cameras->size();
  results = camera::CaptureImages(
      *request.cameras, args.ctx, args.devices.camera, images_budget,
      [cameras, images_budget](size_t) {
        log::Warn("images of " + std::to_string(cameras) +
                  " cameras could exceed the browser's message limit of " +
                  std::to_string(kBrowserMessageLimit) +
                  " bytes: reducing the images to a shared budget of " +
                  std::to_string(images_budget) + " bytes of Base64 text");
      });
  reply.response_data = json::Encode(ResultList{results});

  size_t size = json::Encode(reply).size();
  if (size <= kBrowserMessageLimit) return;
  size_t images = 0;
  for (const auto& r : results)
    images += camera::Base64Length(r.image_data.size());
  size_t overhead = size - images;
  size_t budget =
      overhead < kBrowserMessageLimit ? kBrowserMessageLimit - overhead : 0;
  log::Warn("reply of " + std::to_string(size) +
            " bytes exceeds the browser's message limit of " +
            std::to_string(kBrowserMessageLimit) +
            " bytes: reducing the images to a shared budget of " +
            std::to_string(budget) + " bytes of Base64 text");
  camera::FitImages(&results, budget, args.devices.camera.reduce);
  reply.response_data = json::Encode(ResultList{results});
}

}  // namespace brantel::cmd
