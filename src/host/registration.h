// Registration with Chrome: the host manifest beside the executable and the
// key that points Chrome to it (on Linux, a link in Chrome's manifest
// folder; see platform/native_host_registry.h).
//
// Install writes the manifest first, then creates the key and sets its
// default value to the manifest's path. Uninstall deletes the value (the
// key stays) and the manifest, logging every failure and going on.
#ifndef BRANTEL_HOST_REGISTRATION_H_
#define BRANTEL_HOST_REGISTRATION_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/host.h"
#include "platform/native_host_registry.h"

namespace brantel::host {

// What registration touches, replaceable so tests can make any step fail.
struct RegistrationSystem {
  platform::NativeHostRegistry* registry = nullptr;
  // The writeFile hook: writes `data` as the whole file `path`, created
  // with the permission bits `mode` or truncated.
  std::function<Status(std::string_view path, std::string_view data, int mode)>
      write_file;
  // Deletes the file `path`; on failure sets `*not_found` to whether the
  // file was absent.
  std::function<Status(std::string_view path, bool* not_found)> remove_file;
};

// The system's registry and file system.
RegistrationSystem SystemRegistration();

// "Software\Google\Chrome\NativeMessagingHosts\<name>".
std::string RegistryName(const Host& host);
// The manifest's path: "<name>.json" in the executable's folder.
std::string TargetName(const Host& host);

// Writes the manifest (mode 0644), creates the key under HKLM when
// `force_all`, else HKCU, sets its default value to the manifest's path and
// logs "Installed: <key>" at INFO. Returns the first failure, unwrapped:
// a manifest that cannot be written before anything else is touched; after
// that the manifest stays, and a failure to set the value closes the key.
Status Install(const Host& host, bool force_all, RegistrationSystem& sys);

// Opens the key and deletes its default value, deletes the manifest and
// logs "Uninstalled: <key>" at INFO. Every failure is logged at ERROR with
// its text and the rest goes on; a failed open skips the value, and a
// manifest that is already gone is not reported.
void Uninstall(const Host& host, bool force_all, RegistrationSystem& sys);

}  // namespace brantel::host

#endif  // BRANTEL_HOST_REGISTRATION_H_
