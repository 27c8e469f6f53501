#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/native_host_registry.h"
#include "platform/os_error.h"

namespace brantel::platform {
namespace {

constexpr char kMachineFolder[] = "/etc/opt/chrome/native-messaging-hosts";
constexpr char kUserSubfolder[] = "google-chrome/NativeMessagingHosts";

// The variable's value; empty when it is not set.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The folder Chrome reads host manifests from. Fails only when neither
// XDG_CONFIG_HOME nor HOME says where the user's configuration lives.
Result<std::string> Folder(RegistryRoot root) {
  if (root == RegistryRoot::kLocalMachine) return std::string(kMachineFolder);
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) {
    return xdg + "/" + kUserSubfolder;
  }
  if (std::string home = Env("HOME"); !home.empty()) {
    return home + "/.config/" + kUserSubfolder;
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME is set");
}

// "<host name>.json": the key name's last component names the file.
std::string LinkName(std::string_view key_name) {
  size_t slash = key_name.find_last_of('\\');
  if (slash != std::string_view::npos) key_name.remove_prefix(slash + 1);
  return std::string(key_name) + ".json";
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
    auto folder = Folder(root);
    if (!folder) return Fail(folder.error());
    if (auto made = MakeFolders(*folder); !made) return Fail(made.error());
    return std::make_unique<LinkKey>(*folder + "/" + LinkName(name));
  }

  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                               std::string_view name) override {
    auto folder = Folder(root);
    if (!folder) return Fail(folder.error());
    return std::make_unique<LinkKey>(*folder + "/" + LinkName(name));
  }

  std::string KeyPath(RegistryRoot root, std::string_view name) override {
    auto folder = Folder(root);
    return (folder ? *folder : "$HOME/.config/" + std::string(kUserSubfolder)) +
           "/" + LinkName(name);
  }
};

}  // namespace

NativeHostRegistry& SystemNativeHostRegistry() {
  static FolderRegistry registry;
  return registry;
}

}  // namespace brantel::platform
