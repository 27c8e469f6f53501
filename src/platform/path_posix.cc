#include "platform/path.h"

namespace brantel::platform {

std::string PathBeside(std::string_view file, std::string_view name) {
  size_t sep = file.find_last_of('/');
  std::string path(sep == std::string_view::npos ? std::string_view()
                                                 : file.substr(0, sep + 1));
  path += name;
  return path;
}

}  // namespace brantel::platform
