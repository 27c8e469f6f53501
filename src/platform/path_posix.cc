/*
 * Works on paths as text and normalises nothing, so "." and ".." stay in the result.
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/path.h"

namespace brantel::platform {

std::string PathBeside(std::string_view file, std::string_view name) {
  size_t sep = file.find_last_of('/');
  std::string path(sep == std::string_view::npos ? std::string_view()
                                                 : file.substr(0, sep + 1));
  path += name;
  return path;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  // With a null buffer getcwd allocates one of the right size, which has to be freed.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return Fail(ErrnoError("getcwd", errno));
  std::string absolute(cwd);
  free(cwd);
  // The root already ends in a slash: "/" and "a" give "/a", not "//a".
  if (absolute.back() != '/') absolute += '/';
  absolute += path;
  return absolute;
}

}  // namespace brantel::platform
