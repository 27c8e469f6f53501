// Writing whole texts to a byte stream.
#ifndef BRANTEL_APP_WRITE_H_
#define BRANTEL_APP_WRITE_H_

#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace brantel::app {

// Writes all of `text`, with as many writes as the stream needs. On
// failure returns the stream's failure; a stream that takes nothing fails
// with "short write".
Status WriteText(ByteWriter& out, std::string_view text);

}  // namespace brantel::app

#endif  // BRANTEL_APP_WRITE_H_
