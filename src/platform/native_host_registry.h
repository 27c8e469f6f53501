// Where Chromium-family browsers look for native-messaging hosts: the
// registry on Windows, manifest folders on Linux.
//
// On Windows a host is a key named after it under HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE (Software\Google\Chrome\NativeMessagingHosts\<host>),
// whose default value (REG_SZ) is the path of the host's manifest file.
// That key serves Chrome, and also Chromium and Edge: both read their own
// key first (Software\Chromium\..., Software\Microsoft\Edge\...) and then
// fall back to Chrome's, so Windows has no other places.
//
// On Linux every browser reads the manifest files in folders of its own, so
// a key stands for the file <folder>/<host name>.json, and its default
// value for a symbolic link of that name pointing to the manifest. A key
// name is either Chrome's registry name, whose last backslash-separated
// component is the host name, or the absolute path of the link itself (the
// other browsers' places, see OtherPlaces). Chrome's folders:
//   current user:  <config>/google-chrome/NativeMessagingHosts, where
//                  <config> is $CHROME_CONFIG_HOME, else $XDG_CONFIG_HOME,
//                  else $HOME/.config (a variable counts when it holds an
//                  absolute path; a relative $HOME is refused)
//   machine-wide:  /etc/opt/chrome/native-messaging-hosts
// The other browsers' folders:
//   current user:  <config>/<browser>/NativeMessagingHosts for
//                  google-chrome-beta, google-chrome-unstable, chromium,
//                  microsoft-edge and vivaldi, and for Brave
//                  <xdg>/BraveSoftware/Brave-Browser/NativeMessagingHosts
//                  (Brave ignores $CHROME_CONFIG_HOME: <xdg> is <config>
//                  without it); a browser counts as present when its
//                  folder <config>/<browser> exists or its program is
//                  installed (platform/browsers.h)
//   machine-wide:  /etc/chromium/native-messaging-hosts (present when
//                  /etc/chromium or /usr/bin/chromium exists) and
//                  /etc/opt/edge/native-messaging-hosts (present when
//                  /etc/opt/edge or /opt/microsoft/msedge exists)
//
// Firefox has a place of its own, for a manifest of its own (see
// FirefoxKey): on Windows the key Software\Mozilla\NativeMessagingHosts\<host>
// under either root; on Linux the folders
//   current user:  $HOME/.mozilla/native-messaging-hosts (an absolute
//                  $HOME only; Firefox reads no XDG variable here)
//   machine-wide:  /usr/lib/mozilla/native-messaging-hosts
//
// Failures carry the system's own text: on Windows the bare message of the
// error code ("Access is denied."), on Linux the step, its path and the C
// library's text ("mkdir /etc/opt/chrome: Permission denied").
#ifndef BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_
#define BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brantel::platform {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// An open key, with the right to set values only. Closed by Close or, at
// the latest, when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Sets the key's default value to `text` as REG_SZ (Linux: creates or
  // replaces the link, pointing to `text` made absolute). On failure
  // returns the system's error; on Linux "symlink <target> <link>: ...".
  virtual Status SetDefaultValue(std::string_view text) = 0;

  // Deletes the key's default value; the key itself stays (Linux: removes
  // the link; the folder stays). On failure, also when there is no such
  // value, returns the system's error; on Linux "remove <link>: ...".
  virtual Status DeleteDefaultValue() = 0;

  // Closes the key; later calls fail. Closing twice does nothing.
  virtual void Close() = 0;
};

// A place where one more browser looks for the host, beyond Chrome's key.
struct BrowserPlace {
  std::string browser;  // "Chromium", "Microsoft Edge", ...
  std::string key;      // the key name for CreateKey, OpenKey and KeyPath
  bool present;         // the browser is installed (used) here
};

// The store of host registrations, one per process (or a fake in tests).
class NativeHostRegistry {
 public:
  virtual ~NativeHostRegistry() = default;

  // Opens the key `name` under `root`, creating it and its missing parents
  // (non-volatile) when absent (Linux: creates the folder and its missing
  // parents with mode 0755). On failure returns the system's error; on
  // Linux "mkdir <folder>: ...".
  virtual Result<std::unique_ptr<RegistryKey>> CreateKey(
      RegistryRoot root, std::string_view name) = 0;

  // Opens the existing key `name` under `root` (Linux: only finds the
  // folder; whether the link exists shows when it is deleted). On failure
  // returns the system's error.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(
      RegistryRoot root, std::string_view name) = 0;

  // The key as a person reads it: "HKCU\<name>" or "HKLM\<name>" on
  // Windows, the link's path on Linux.
  virtual std::string KeyPath(RegistryRoot root, std::string_view name) = 0;

  // The default value of the key `name` under `root` (Linux: the link's
  // target; for a file that is no link, the file's own path), or nullopt
  // when the key or its value does not exist (Linux: no file). Needs only
  // the right to read. On failure returns the system's error.
  virtual Result<std::optional<std::string>> ReadDefaultValue(
      RegistryRoot root, std::string_view name) = 0;

  // The places under `root` where the other Chromium-family browsers look
  // for the host `host_name`, present or not, in a fixed order (see
  // above). Fails when the user's configuration folder is unknown.
  virtual Result<std::vector<BrowserPlace>> OtherPlaces(
      RegistryRoot root, std::string_view host_name) = 0;

  // The key name under `root` where Firefox looks for the host
  // `host_name`, for CreateKey, OpenKey, ReadDefaultValue and KeyPath (see
  // above). Fails when the user's home folder is unknown.
  virtual Result<std::string> FirefoxKey(RegistryRoot root,
                                         std::string_view host_name) = 0;
};

// The system's registry (Linux: the manifest folders).
NativeHostRegistry& SystemNativeHostRegistry();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_
