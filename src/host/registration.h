// Registration with Chrome and the rest of its browser family: the host
// manifest beside the executable and the keys that point the browsers to it
// (on Linux, links in the browsers' manifest folders; every place is listed
// in platform/native_host_registry.h).
//
// Install writes the manifest first, then creates Chrome's key and sets its
// default value to the manifest's path, then does the same for each other
// browser that is present. Uninstall deletes the values, Chrome's and the
// other browsers', that name this manifest (the keys stay), and the
// manifest unless the other scope still names it, reporting every failure
// and going on; a value that names another manifest belongs to another
// program and stays.
#ifndef BRANTEL_HOST_REGISTRATION_H_
#define BRANTEL_HOST_REGISTRATION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/host.h"
#include "platform/native_host_registry.h"

namespace brantel::host {

// Logs `error` at ERROR with its text as the message.
void LogFailure(const Error& error);

// What registration touches, replaceable so tests can make any step fail.
struct RegistrationDeps {
  platform::NativeHostRegistry* registry = nullptr;
  // The writeFile hook: writes `data` as the whole file `path`, created
  // with the permission bits `mode` or truncated.
  std::function<Status(std::string_view path, std::string_view data, int mode)>
      write_file;
  // Deletes the file `path`; on failure sets `*not_found` to whether the
  // file was absent.
  std::function<Status(std::string_view path, bool* not_found)> remove_file;
  // Creates a folder and its missing parents (platform::MakeFolders).
  std::function<Status(std::string_view path)> make_folders;
  // Reports a failure that the run goes on after: LogFailure, and the
  // process also prints it on standard error.
  std::function<void(const Error&)> report = LogFailure;
};

// The system's registry and file system.
RegistrationDeps SystemRegistration();

// "Software\Google\Chrome\NativeMessagingHosts\<name>".
std::string RegistryName(const Host& host);
// The manifest's path: "<name>.json" in the executable's folder.
std::string TargetName(const Host& host);

// The "allowed_origins" of the manifest at `path` when that file parses as
// a manifest whose "name" is this host's and holds that list; else nothing.
std::optional<std::vector<std::string>> InstalledOrigins(const Host& host,
                                                         std::string_view path);

// The origins the browser lets start this program: InstalledOrigins of
// TargetName(host), else the host's own (the built-in ones).
std::optional<std::vector<std::string>> OriginsInUse(const Host& host);

// Writes the manifest (mode 0644), creates Chrome's key under HKLM when
// `force_all`, else HKCU, sets its default value to the manifest's path and
// logs "Installed: <key>" at INFO; then links each other browser that is
// present in the same scope, with one such record per key. Returns the
// first failure up to Chrome's key, unwrapped: a program path that is empty
// (unknown) or not valid UTF-8, or a manifest that cannot be written, before
// anything else is touched; after that the manifest stays, and a failure to set
// the value closes the key. A failure at another browser's key is reported
// (deps.report) and the rest go on; the last such failure is returned
// unreported.
Status Install(const Host& host, bool force_all, RegistrationDeps& deps);

// Deletes Chrome's default value when it names this manifest and each
// other browser's value that names it (never one naming anything else),
// with an INFO record "Uninstalled: <key>" for each; deletes the manifest,
// unless a key of the other scope still names it (then an INFO record says
// so). Chrome's record comes last; where Chrome's key has no value it
// reads "Not registered: <key>", where the value names another manifest
// "Kept: <key> names another manifest: <value>". Every failure is reported
// (deps.report) and the rest goes on; what is already gone is no failure.
// Returns whether nothing failed.
bool Uninstall(const Host& host, bool force_all, RegistrationDeps& deps);

// The manifest a browser started with "--user-data-dir=<profile_dir>"
// reads: "<profile_dir>/NativeMessagingHosts/<name>.json".
std::string ProfileManifestPath(const Host& host, std::string_view profile_dir);

// Writes the manifest (mode 0644) at ProfileManifestPath, making its
// folders, and logs "Installed: <path>" at INFO; nothing else is touched.
// Returns the first failure, unwrapped, as Install does for the program
// path, the folder and the file.
Status InstallProfile(const Host& host, std::string_view profile_dir,
                      RegistrationDeps& deps);

// Deletes the manifest at ProfileManifestPath and logs "Uninstalled:
// <path>" at INFO, or "Not registered: <path>" when there is none. A
// failure is reported (deps.report) instead. Returns whether nothing
// failed.
bool UninstallProfile(const Host& host, std::string_view profile_dir,
                      RegistrationDeps& deps);

// Firefox reads a manifest of its own, registered at its own place (see
// platform/native_host_registry.h).

// The Firefox manifest's path: "<name>.firefox.json" in the executable's
// folder.
std::string FirefoxTargetName(const Host& host);

// Writes the Firefox manifest (mode 0644), creates Firefox's key under HKLM
// when `force_all`, else HKCU, sets its default value to that manifest's
// path, closes the key and logs "Installed: <key>" at INFO. Returns the
// first failure, unwrapped and unlogged: an unknown or not UTF-8 program
// path or an unwritable manifest before anything else is touched; after
// that the manifest stays.
Status InstallFirefox(const Host& host, bool force_all, RegistrationDeps& deps);

// Deletes Firefox's value when it names the Firefox manifest (with an INFO
// record "Uninstalled: <key>"), then the Firefox manifest unless Firefox's
// key of the other scope still names it (then an INFO record says so).
// Where Firefox was never registered, nothing is logged. Every failure is
// reported (deps.report) and the rest goes on; an unknown home folder or a
// manifest that is already gone is not reported. Returns whether nothing
// failed.
bool UninstallFirefox(const Host& host, bool force_all, RegistrationDeps& deps);

}  // namespace brantel::host

#endif  // BRANTEL_HOST_REGISTRATION_H_
