/*
 * Finds installed browsers by searching $PATH and then a fixed vendor path, and lists the manifest
 * files a browser reads for a native-messaging host. The search walks a constant table and reads
 * $PATH afresh on each call. The lookups start with the user's file, whose path comes from the
 * native host registry except for Firefox, and a given profile folder replaces it for the other
 * browsers. The machine-wide file, where the browser has one, comes last, because the order of the
 * result is the order of reading.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/browsers.h"

namespace brantel::platform {
namespace {

struct Programs {
  Browser browser;
  // In order of preference: an earlier name wins even when a later one sits in an earlier $PATH
  // folder.
  std::vector<const char*> names;  // looked up in $PATH
  const char* vendor_path;         // the vendor's own install, or null
};

const std::vector<Programs>& ProgramTable() {
  static const std::vector<Programs> table = {
      {Browser::kChrome,
       {"google-chrome", "google-chrome-stable"},
       "/opt/google/chrome/chrome"},
      {Browser::kChromeBeta,
       {"google-chrome-beta"},
       "/opt/google/chrome-beta/chrome"},
      {Browser::kChromeDev,
       {"google-chrome-unstable"},
       "/opt/google/chrome-unstable/chrome"},
      {Browser::kChromium, {"chromium", "chromium-browser"}, nullptr},
      {Browser::kEdge,
       {"microsoft-edge", "microsoft-edge-stable"},
       "/opt/microsoft/msedge/msedge"},
      {Browser::kBrave,
       {"brave-browser", "brave-browser-stable", "brave"},
       "/opt/brave.com/brave/brave"},
      {Browser::kVivaldi,
       {"vivaldi", "vivaldi-stable"},
       "/opt/vivaldi/vivaldi"},
      {Browser::kFirefox, {"firefox", "firefox-esr"}, nullptr},
  };
  return table;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a folder one may enter passes X_OK too.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

class PathPrograms : public BrowserPrograms {
 public:
  // Tries each name through the whole of $PATH before the next name, then the vendor path. An
  // unset $PATH acts like an empty one and leaves just the vendor path.
  std::optional<std::string> Find(Browser browser) override {
    const char* path_var = getenv("PATH");
    std::string path = path_var != nullptr ? path_var : "";
    for (const Programs& p : ProgramTable()) {
      if (p.browser != browser) continue;
      for (const char* name : p.names) {
        size_t start = 0;
        // The last folder has no colon after it, so `end` becomes the size and `start` one more,
        // which ends the loop. For "/a:/b" (size 5), `start` goes 0, 3, 6.
        while (start <= path.size()) {
          size_t end = path.find(':', start);
          if (end == std::string::npos) end = path.size();
          std::string folder = path.substr(start, end - start);
          // An empty entry is the working folder; a browser is never
          // looked for there.
          if (!folder.empty() && folder.front() == '/') {
            std::string candidate = folder + "/" + name;
            if (IsExecutableFile(candidate)) return candidate;
          }
          start = end + 1;
        }
      }
      if (p.vendor_path != nullptr && IsExecutableFile(p.vendor_path)) {
        return std::string(p.vendor_path);
      }
    }
    return std::nullopt;
  }
};

// A key in the Windows form; the registry's KeyPath turns it into the manifest's file path here.
std::string ChromeKey(std::string_view host_name) {
  return "Software\\Google\\Chrome\\NativeMessagingHosts\\" +
         std::string(host_name);
}

// Leaves root, view and key at their defaults, as they have a meaning for registry lookups only.
HostLookup File(bool machine, std::string path) {
  HostLookup lookup;
  lookup.kind = HostLookup::Kind::kFile;
  lookup.machine = machine;
  lookup.where = std::move(path);
  return lookup;
}

}  // namespace

BrowserPrograms& SystemBrowserPrograms() {
  static PathPrograms programs;
  return programs;
}

bool RelativeHostPathsAllowed() { return false; }

Result<std::vector<HostLookup>> HostLookups(Browser browser,
                                            std::string_view host_name,
                                            std::string_view profile_dir) {
  std::string file = std::string(host_name) + ".json";
  std::vector<HostLookup> lookups;
  if (browser == Browser::kFirefox) {
    const char* home = getenv("HOME");
    // A relative $HOME would make the result depend on the working folder, so it counts as a
    // failure, like an unset one.
    if (home == nullptr || home[0] != '/') {
      return Fail("$HOME is not an absolute path");
    }
    lookups.push_back(File(
        false, std::string(home) + "/.mozilla/native-messaging-hosts/" + file));
    lookups.push_back(
        File(true, "/usr/lib/mozilla/native-messaging-hosts/" + file));
    return lookups;
  }
  // The user's folders are the ones registration writes.
  NativeHostRegistry& registry = SystemNativeHostRegistry();
  // OtherPlaces fails when the user's configuration folder is unknown.
  auto places = registry.OtherPlaces(RegistryRoot::kCurrentUser, host_name);
  if (!places) return Fail(places.error());
  // Stays empty when no source below knows a folder for this browser; the user's lookup is then
  // left out.
  std::string user;
  if (browser == Browser::kChrome) {
    user = registry.KeyPath(RegistryRoot::kCurrentUser, ChromeKey(host_name));
  }
  // Places are matched by display name, so BrowserName must give exactly the text the registry
  // uses.
  for (const BrowserPlace& place : *places) {
    if (place.browser == BrowserName(browser)) user = place.key;
  }
  if (!profile_dir.empty()) {
    // Trailing slashes are dropped: "/tmp/p//" gives "/tmp/p/NativeMessagingHosts/<host>.json".
    // Firefox has returned above, so the profile folder has no effect on it.
    std::string folder(profile_dir);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    user = folder + "/NativeMessagingHosts/" + file;
  }
  if (!user.empty()) lookups.push_back(File(false, user));
  switch (browser) {
    case Browser::kChrome:
    case Browser::kChromeBeta:
    case Browser::kChromeDev:
      // The three Chrome channels differ in their user folder but share this machine-wide one.
      lookups.push_back(File(true, registry.KeyPath(RegistryRoot::kLocalMachine,
                                                    ChromeKey(host_name))));
      break;
    case Browser::kChromium:
      lookups.push_back(
          File(true, "/etc/chromium/native-messaging-hosts/" + file));
      break;
    case Browser::kEdge:
      lookups.push_back(
          File(true, "/etc/opt/edge/native-messaging-hosts/" + file));
      break;
    // Brave and Vivaldi end up here, with no machine-wide file to add.
    default:
      break;
  }
  return lookups;
}

}  // namespace brantel::platform
