// Where Chrome looks for native-messaging hosts: the registry on Windows,
// manifest folders on Linux.
//
// On Windows a host is a key named after it under HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE (Software\Google\Chrome\NativeMessagingHosts\<host>),
// whose default value (REG_SZ) is the path of the host's manifest file.
//
// On Linux Chrome reads the manifest files in a folder instead, so the key
// stands for the file <folder>/<host name>.json, and its default value for
// a symbolic link of that name pointing to the manifest:
//   current user:  $XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts
//                  (when XDG_CONFIG_HOME is set and not empty), else
//                  $HOME/.config/google-chrome/NativeMessagingHosts
//   machine-wide:  /etc/opt/chrome/native-messaging-hosts
// The host name is the key name's last backslash-separated component.
//
// Failures carry the system's own text: on Windows the bare message of the
// error code ("Access is denied."), on Linux the step, its path and the C
// library's text ("mkdir /etc/opt/chrome: Permission denied").
#ifndef BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_
#define BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_

#include <memory>
#include <string>
#include <string_view>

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
};

// The system's registry (Linux: the manifest folders).
NativeHostRegistry& SystemNativeHostRegistry();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_NATIVE_HOST_REGISTRY_H_
