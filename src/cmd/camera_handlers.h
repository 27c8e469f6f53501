// The handlers of the camera commands "CaptureImage" and "CaptureImages":
// decode the request, capture, fill the reply, and keep the reply within
// the browser's message limit.
#ifndef BRANTEL_CMD_CAMERA_HANDLERS_H_
#define BRANTEL_CMD_CAMERA_HANDLERS_H_

#include "cmd/handler.h"

namespace brantel::cmd {

// Each reaches the cameras through `args.devices`.

// Decodes a Camera and takes its snapshot. A decoding or capture failure
// becomes the reply's error and an ERROR record of the same bare text; the
// result is then null.
void CaptureImage(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a scale configuration and captures from all its cameras at once.
// A decoding failure is logged as "unmarshalling scale config: ...", an
// empty camera list fails with "no cameras configured". Failed cameras are
// marked in their results, each with its reason; the reply has no error.
//
// The images share the part of kBrowserMessageLimit that the rest of the
// reply leaves: when the cameras' images at their largest could pass it,
// each image is reduced once, to its share of that budget (a WARN record
// names the budget when the first image is); a camera whose image cannot
// be reduced that far is marked has_error. Should the reply still exceed
// the limit, the images are reduced again under a shared budget (a WARN
// record names it too).
void CaptureImages(const HandlerArgs& args, OutgoingMessage& reply);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_CAMERA_HANDLERS_H_
