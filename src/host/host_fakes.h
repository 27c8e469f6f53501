// A host description for tests: the values the unit tests of the host and
// command layers share.
#ifndef BRANTEL_HOST_HOST_FAKES_H_
#define BRANTEL_HOST_HOST_FAKES_H_

#include <string>
#include <vector>

#include "host/host.h"

namespace brantel::host {

// The host as installed in /opt/brantel, version 1.2.0, one allowed
// extension.
inline Host TestHost() {
  Host h;
  h.app_name = "com.korvane.brantel";
  h.app_desc = "com.korvane.brantel";
  h.exec_name = "/opt/brantel/brantel";
  h.app_type = "stdio";
  h.allowed_exts = std::vector<std::string>{
      "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  h.version = "1.2.0";
  return h;
}

}  // namespace brantel::host

#endif  // BRANTEL_HOST_HOST_FAKES_H_
