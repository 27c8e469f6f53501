/*
 * Gathers the pieces from ReadFilePieces in a string and stops at the first one that takes it past
 * the limit; exactly `limit` bytes still pass.
 */
#include "platform/inspect.h"

#include <string>

namespace brantel::platform {

Result<std::string> ReadSmallFile(std::string_view path, size_t limit) {
  std::string data;
  bool over = false;
  Status read = ReadFilePieces(path, [&](std::string_view piece) {
    data.append(piece);
    over = data.size() > limit;
    return !over;
  });
  if (!read) return Fail(read.error());
  if (over) {
    return Fail(std::string(path) + ": larger than " + std::to_string(limit) +
                " bytes");
  }
  return data;
}

}  // namespace brantel::platform
