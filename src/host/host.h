// Host: the native-messaging host description.
//
// Chrome knows the program by this record: serialised, it is the host
// manifest that registration (host/registration.h) writes and the reply to
// "Version". The frames the host speaks are host/channel.h's.
#ifndef BRANTEL_HOST_HOST_H_
#define BRANTEL_HOST_HOST_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brantel::host {

struct Host {
  std::string app_name;                                  // "name"
  std::string app_desc;                                  // "description"
  std::string exec_name;                                 // "path"
  std::string app_type;                                  // "type"
  std::optional<std::vector<std::string>> allowed_exts;  // "allowed_origins"
  std::string version;                                   // not serialised
  // The Firefox add-on IDs the Firefox manifest lets in ("allowed_extensions"
  // there); not serialised here. Empty: no Firefox manifest.
  std::vector<std::string> firefox_exts;

  // Fills in the empty fields: the executable's resolved path, the name
  // from the executable, the description from the name, "stdio". Returns
  // this record.
  Host* Init();
  // The same, for the program at `exec_path` rather than this one.
  Host* Init(std::string exec_path);

  // The five serialised keys, in order; never the version.
  void WriteJson(json::Writer& w) const;

  // The manifest text: the record laid out with two-space indentation.
  std::string ManifestText() const;

  // Firefox's manifest text, laid out the same way: "name", "description",
  // "path", "type" as above, then "allowed_extensions" with firefox_exts.
  std::string FirefoxManifestText() const;

 private:
  // The four keys both browsers read, then `allowed_key` with the value
  // that `write_allowed` writes.
  void WriteManifest(
      json::Writer& w, std::string_view allowed_key,
      const std::function<void(json::Writer&)>& write_allowed) const;
};

// Whether `origin` is an origin a manifest may allow: exactly
// "chrome-extension://", 32 letters a-p and "/".
bool IsExtensionOrigin(std::string_view origin);

// Whether `id` is an add-on ID Firefox takes in a manifest's
// "allowed_extensions": "{GUID}" (hexadecimal digits of either case in
// groups of 8-4-4-4-12), or "name@domain" where the name (possibly empty)
// and the domain (not empty) hold ASCII letters, digits and "-._" only.
bool IsFirefoxAddonId(std::string_view id);

// The process's one built-in host description (before Init).
Host& AppRef();

// The program file holds its version behind this prefix, followed by a
// NUL, so that the self-check can tell another copy's version without
// running it.
inline constexpr std::string_view kVersionStampPrefix =
    "\x7f"
    "brantel version: ";

}  // namespace brantel::host

#endif  // BRANTEL_HOST_HOST_H_
