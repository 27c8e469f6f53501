#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/browsers.h"
#include "platform/native_host_registry.h"
#include "platform/os_error.h"

namespace brantel::platform {
namespace {

constexpr char kMachineFolder[] = "/etc/opt/chrome/native-messaging-hosts";
constexpr char kUserSubfolder[] = "google-chrome/NativeMessagingHosts";
constexpr char kFirefoxMachineFolder[] =
    "/usr/lib/mozilla/native-messaging-hosts";
constexpr char kFirefoxUserSubfolder[] = ".mozilla/native-messaging-hosts";

// The variable's value; empty when it is not set.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's configuration folder as the XDG base-directory rules give
// it: $XDG_CONFIG_HOME when it is an absolute path (a relative one is
// ignored), else $HOME/.config. A relative $HOME is refused: it would put
// the registration under whatever folder the program runs in.
Result<std::string> XdgConfigHome() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); IsAbsolute(xdg)) return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME is set");
  if (!IsAbsolute(home)) {
    return Fail("$HOME is not an absolute path: \"" + home + "\"");
  }
  return home + "/.config";
}

// The folder Chrome and most of its family keep their configuration in:
// $CHROME_CONFIG_HOME when it is an absolute path, else the XDG one.
Result<std::string> ChromeConfigHome() {
  if (std::string chrome = Env("CHROME_CONFIG_HOME"); IsAbsolute(chrome)) {
    return chrome;
  }
  return XdgConfigHome();
}

// The folder Chrome reads host manifests from.
Result<std::string> Folder(RegistryRoot root) {
  if (root == RegistryRoot::kLocalMachine) return std::string(kMachineFolder);
  auto config = ChromeConfigHome();
  if (!config) return Fail(config.error());
  return *config + "/" + kUserSubfolder;
}

// "<host name>.json": the key name's last component names the file.
std::string LinkName(std::string_view key_name) {
  size_t slash = key_name.find_last_of('\\');
  if (slash != std::string_view::npos) key_name.remove_prefix(slash + 1);
  return std::string(key_name) + ".json";
}

// The link a key name stands for: an absolute path is the link itself,
// anything else is Chrome's key.
Result<std::string> LinkPath(RegistryRoot root, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  auto folder = Folder(root);
  if (!folder) return Fail(folder.error());
  return *folder + "/" + LinkName(name);
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/")
                                                  : path.substr(0, slash);
}

// Creates `path` and its missing parents with mode 0755. A component
// that exists must be a folder (or a link to one).
Status MakeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? end : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeFolders(path.substr(0, slash)); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // A symbolic link whose target is missing: mkdir would only say that
    // the name exists.
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (err == EEXIST && n >= 0 && !Exists(path)) {
      return Fail("mkdir " + path + ": dangling symbolic link to " +
                  std::string(target, n));
    }
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      return OkStatus();
    }
    return Fail(ErrnoError("mkdir " + path, err));
  }
  return OkStatus();
}

class LinkKey : public RegistryKey {
 public:
  explicit LinkKey(std::string link) : link_(std::move(link)) {}

  Status SetDefaultValue(std::string_view text) override {
    std::string target(text);
    if (closed_) {
      return Fail(ErrnoError("symlink " + target + " " + link_, EBADF));
    }
    if (target.empty() || target.front() != '/') {
      char* cwd = getcwd(nullptr, 0);
      if (cwd == nullptr) {
        return Fail(ErrnoError("symlink " + target + " " + link_, errno));
      }
      target = std::string(cwd) + "/" + target;
      free(cwd);
    }
    // A new link under a private name, renamed over the old one: Chrome
    // never finds the name missing while it is replaced.
    std::string temp = link_ + ".new-" + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      return Fail(ErrnoError("symlink " + target + " " + link_, errno));
    }
    if (::rename(temp.c_str(), link_.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return Fail(ErrnoError("symlink " + target + " " + link_, err));
    }
    return OkStatus();
  }

  Status DeleteDefaultValue() override {
    if (closed_) return Fail(ErrnoError("remove " + link_, EBADF));
    if (::unlink(link_.c_str()) != 0) {
      return Fail(ErrnoError("remove " + link_, errno));
    }
    return OkStatus();
  }

  void Close() override { closed_ = true; }

 private:
  std::string link_;
  bool closed_ = false;
};

class FolderRegistry : public NativeHostRegistry {
 public:
  Result<std::unique_ptr<RegistryKey>> CreateKey(
      RegistryRoot root, std::string_view name) override {
    auto link = LinkPath(root, name);
    if (!link) return Fail(link.error());
    if (auto made = MakeFolders(ParentFolder(*link)); !made) {
      return Fail(made.error());
    }
    return std::make_unique<LinkKey>(*link);
  }

  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                               std::string_view name) override {
    auto link = LinkPath(root, name);
    if (!link) return Fail(link.error());
    return std::make_unique<LinkKey>(*link);
  }

  std::string KeyPath(RegistryRoot root, std::string_view name) override {
    auto link = LinkPath(root, name);
    return link ? *link
                : "$HOME/.config/" + std::string(kUserSubfolder) + "/" +
                      LinkName(name);
  }

  Result<std::optional<std::string>> ReadDefaultValue(
      RegistryRoot root, std::string_view name) override {
    auto link = LinkPath(root, name);
    if (!link) return Fail(link.error());
    char target[PATH_MAX];
    ssize_t n = ::readlink(link->c_str(), target, sizeof target);
    if (n < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return std::nullopt;
      // A file, not a link: a manifest put there by hand or by a package,
      // which names itself.
      if (err == EINVAL) return *link;
      return Fail(ErrnoError("readlink " + *link, err));
    }
    return std::string(target, n);
  }

  Result<std::vector<BrowserPlace>> OtherPlaces(
      RegistryRoot root, std::string_view host_name) override {
    std::string file = std::string(host_name) + ".json";
    std::vector<BrowserPlace> places;
    if (root == RegistryRoot::kLocalMachine) {
      places.push_back(
          {"Chromium", "/etc/chromium/native-messaging-hosts/" + file,
           IsFolder("/etc/chromium") || Exists("/usr/bin/chromium")});
      places.push_back(
          {"Microsoft Edge", "/etc/opt/edge/native-messaging-hosts/" + file,
           IsFolder("/etc/opt/edge") || IsFolder("/opt/microsoft/msedge")});
      return places;
    }
    auto config = ChromeConfigHome();
    if (!config) return Fail(config.error());
    // A browser is present when it has run here (its folder exists) or
    // is installed: it reads the folder when it first starts.
    struct UserBrowser {
      Browser browser;
      const char* folder;
    };
    static constexpr UserBrowser kBrowsers[] = {
        {Browser::kChromeBeta, "google-chrome-beta"},
        {Browser::kChromeDev, "google-chrome-unstable"},
        {Browser::kChromium, "chromium"},
        {Browser::kEdge, "microsoft-edge"},
        {Browser::kVivaldi, "vivaldi"},
    };
    BrowserPrograms& programs = SystemBrowserPrograms();
    for (const UserBrowser& b : kBrowsers) {
      std::string folder = *config + "/" + b.folder;
      places.push_back({std::string(BrowserName(b.browser)),
                        folder + "/NativeMessagingHosts/" + file,
                        IsFolder(folder) || programs.Find(b.browser)});
    }
    auto xdg = XdgConfigHome();
    if (!xdg) return Fail(xdg.error());
    std::string brave = *xdg + "/BraveSoftware/Brave-Browser";
    places.push_back({"Brave", brave + "/NativeMessagingHosts/" + file,
                      IsFolder(brave) || programs.Find(Browser::kBrave)});
    return places;
  }

  Result<std::string> FirefoxKey(RegistryRoot root,
                                 std::string_view host_name) override {
    std::string file = std::string(host_name) + ".json";
    if (root == RegistryRoot::kLocalMachine) {
      return std::string(kFirefoxMachineFolder) + "/" + file;
    }
    std::string home = Env("HOME");
    if (home.empty()) return Fail("$HOME is not set");
    if (!IsAbsolute(home)) {
      return Fail("$HOME is not an absolute path: \"" + home + "\"");
    }
    return home + "/" + kFirefoxUserSubfolder + "/" + file;
  }
};

}  // namespace

NativeHostRegistry& SystemNativeHostRegistry() {
  static FolderRegistry registry;
  return registry;
}

}  // namespace brantel::platform
