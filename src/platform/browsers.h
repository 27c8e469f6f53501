// The browsers of the family this program registers for: whether each is
// installed, and every place it reads to find a native-messaging host.
//
// A browser counts as installed when its program is on the machine,
// whether or not it has run yet:
//   Linux:   one of its program names in a folder of $PATH (for Chromium
//            "chromium" or "chromium-browser", for Edge "microsoft-edge"
//            or "microsoft-edge-stable", ...), or its program in the
//            vendor's folder under /opt (/opt/google/chrome/chrome, ...),
//            as an executable regular file
//   Windows: the App Paths key of its program (HKCU, then HKLM, under
//            Software\Microsoft\Windows\CurrentVersion\App Paths\<exe>)
//            naming a file that exists, or its program in the usual
//            folders (%LOCALAPPDATA%, %ProgramFiles%, %ProgramFiles(x86)%
//            + "\Google\Chrome\Application\chrome.exe", ...)
//
// The places (HostLookups), in the order the browser reads them; the
// first that holds something is the one it uses:
//   Linux:   the user's folder (as platform/native_host_registry.h gives
//            it; Firefox: $HOME/.mozilla/native-messaging-hosts), then the
//            machine-wide folder (/etc/opt/chrome/native-messaging-hosts
//            for every Chrome channel, /etc/chromium/..., /etc/opt/edge/...,
//            Firefox /usr/lib/mozilla/native-messaging-hosts; Brave and
//            Vivaldi read only their user folder)
//   Windows: HKCU (one key serves both registry views), then HKLM in its
//            32-bit view, then in its 64-bit view; at each, Chromium's and
//            Edge's own key before Chrome's, which the whole Chromium
//            family reads; Firefox reads Software\Mozilla\NativeMessaging
//            Hosts\<host>. The default value names the manifest file.
#ifndef BRANTEL_PLATFORM_BROWSERS_H_
#define BRANTEL_PLATFORM_BROWSERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/native_host_registry.h"

namespace brantel::platform {

enum class Browser {
  kChrome,
  kChromeBeta,
  kChromeDev,
  kChromium,
  kEdge,
  kBrave,
  kVivaldi,
  kFirefox,
};

inline constexpr Browser kAllBrowsers[] = {
    Browser::kChrome,   Browser::kChromeBeta, Browser::kChromeDev,
    Browser::kChromium, Browser::kEdge,       Browser::kBrave,
    Browser::kVivaldi,  Browser::kFirefox,
};

// "Google Chrome", "Google Chrome Beta", "Google Chrome Dev", "Chromium",
// "Microsoft Edge", "Brave", "Vivaldi", "Firefox".
std::string_view BrowserName(Browser browser);

// Finds the browsers' programs (a fake in tests).
class BrowserPrograms {
 public:
  virtual ~BrowserPrograms() = default;
  // The path of the browser's program when it is installed (see above),
  // else nullopt.
  virtual std::optional<std::string> Find(Browser browser) = 0;
};

// The machine's browser programs.
BrowserPrograms& SystemBrowserPrograms();

enum class RegistryView { kDefault, k32, k64 };

// One place a browser reads.
struct HostLookup {
  enum class Kind { kFile, kRegistry };
  Kind kind = Kind::kFile;
  bool machine = false;  // machine-wide, else the current user's
  // kFile: the manifest file's path. kRegistry: the key as a person reads
  // it ("HKLM\...", with " (32-bit view)" or " (64-bit view)" after it).
  std::string where;
  // kRegistry: the key to read.
  RegistryRoot root = RegistryRoot::kCurrentUser;
  RegistryView view = RegistryView::kDefault;
  std::string key;
};

// The places `browser` reads for the host `host_name`, in its order.
// `profile_dir`, when not empty, is the folder a Chromium-family browser
// was started with as --user-data-dir: on Linux its file
// <profile_dir>/NativeMessagingHosts/<host>.json takes the place of the
// user's folder (Windows reads only the registry; Firefox has no such
// folder). Fails when the user's configuration folder is unknown.
Result<std::vector<HostLookup>> HostLookups(Browser browser,
                                            std::string_view host_name,
                                            std::string_view profile_dir = {});

// Whether the browsers take a manifest's relative "path" from the
// manifest's folder (Windows); elsewhere they refuse the manifest.
bool RelativeHostPathsAllowed();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_BROWSERS_H_
