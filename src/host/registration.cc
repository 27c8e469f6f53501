#include "host/registration.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/inspect.h"
#include "platform/path.h"

namespace brantel::host {
namespace {

constexpr int kManifestMode = 0644;

using platform::RegistryRoot;

RegistryRoot Root(bool force_all) {
  return force_all ? RegistryRoot::kLocalMachine : RegistryRoot::kCurrentUser;
}

}  // namespace

void LogFailure(const Error& error) { log::Error(error.message()); }

RegistrationDeps SystemRegistration() {
  RegistrationDeps deps;
  deps.registry = &platform::SystemNativeHostRegistry();
  deps.write_file = platform::WriteWholeFile;
  deps.remove_file = platform::RemoveFile;
  deps.make_folders = platform::MakeFolders;
  return deps;
}

std::string RegistryName(const Host& host) {
  return "Software\\Google\\Chrome\\NativeMessagingHosts\\" + host.app_name;
}

std::string TargetName(const Host& host) {
  return platform::PathBeside(host.exec_name, host.app_name + ".json");
}

namespace {

// What of a manifest file tells whom it lets in.
struct ManifestOrigins {
  static constexpr const char* kJsonName = "manifest";
  std::string name;
  std::optional<std::vector<std::string>> origins;
  void DescribeJson(json::FieldSet& f) {
    f.String("name", &name);
    f.OptStringList("allowed_origins", &origins);
  }
};

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr size_t kManifestReadLimit = 64 * 1024;

}  // namespace

std::optional<std::vector<std::string>> InstalledOrigins(
    const Host& host, std::string_view path) {
  auto text = platform::ReadSmallFile(path, kManifestReadLimit);
  if (!text) return std::nullopt;
  ManifestOrigins manifest;
  if (!json::Decode(*text, &manifest) || manifest.name != host.app_name) {
    return std::nullopt;
  }
  return manifest.origins;
}

std::optional<std::vector<std::string>> OriginsInUse(const Host& host) {
  if (host.exec_name.empty()) return host.allowed_exts;
  if (auto origins = InstalledOrigins(host, TargetName(host))) return origins;
  return host.allowed_exts;
}

namespace {

// A failure that is only reported once the next record is due, so that
// the last one can be returned to the caller, which reports it: each
// failure is reported once, in the order in which they happened.
class PendingFailure {
 public:
  explicit PendingFailure(const RegistrationDeps& deps) : sys_(deps) {}
  void Set(const Error& error) {
    Flush();
    text_ = error.message();
    pending_ = true;
  }
  void Flush() {
    if (pending_) sys_.report(Error(text_));
    pending_ = false;
  }
  Status Take() {
    if (!pending_) return OkStatus();
    pending_ = false;
    return Fail(std::move(text_));
  }

 private:
  const RegistrationDeps& sys_;
  std::string text_;
  bool pending_ = false;
};

// Links one more browser's place to the manifest.
Status Link(platform::NativeHostRegistry& registry, RegistryRoot root,
            const platform::BrowserPlace& place, const std::string& target) {
  auto key = registry.CreateKey(root, place.key);
  if (!key) return Fail(key.error());
  Status set = (*key)->SetDefaultValue(target);
  (*key)->Close();
  return set;
}

// The first key under the other root (the other scope) whose value names
// `target`, as a person reads it; empty when there is none or the other
// scope cannot be read.
std::string OtherScopeNaming(platform::NativeHostRegistry& registry,
                             RegistryRoot root, const Host& host,
                             const std::string& target) {
  RegistryRoot other = root == RegistryRoot::kLocalMachine
                           ? RegistryRoot::kCurrentUser
                           : RegistryRoot::kLocalMachine;
  std::vector<std::string> keys = {RegistryName(host)};
  if (auto places = registry.OtherPlaces(other, host.app_name)) {
    for (const auto& place : *places) keys.push_back(place.key);
  }
  for (const std::string& key : keys) {
    auto value = registry.ReadDefaultValue(other, key);
    if (value && *value && **value == target) {
      return registry.KeyPath(other, key);
    }
  }
  return "";
}

}  // namespace

Status Install(const Host& host, bool force_all, RegistrationDeps& deps) {
  std::string manifest = host.ManifestText();
  std::string registry_name = RegistryName(host);
  std::string target_name = TargetName(host);
  RegistryRoot root = Root(force_all);

  // A manifest whose "path" does not hold the program's real path would
  // name a program that does not exist. The path is empty when the system
  // could not tell it (on Linux, without /proc).
  if (host.exec_name.empty()) return Fail("program path is unknown");
  if (!utf8::IsValid(host.exec_name)) {
    return Fail("program path is not valid UTF-8: " +
                utf8::Sanitize(host.exec_name));
  }
  if (auto written = deps.write_file(target_name, manifest, kManifestMode);
      !written) {
    return written;
  }
  auto key = deps.registry->CreateKey(root, registry_name);
  if (!key) return Fail(key.error());
  if (auto set = (*key)->SetDefaultValue(target_name); !set) {
    (*key)->Close();
    return set;
  }
  log::Info("Installed: " + deps.registry->KeyPath(root, registry_name));
  (*key)->Close();

  // The rest of the browser family, where the browser is present. A
  // failure here does not undo Chrome's registration; the run still ends
  // with the (last) failure.
  auto places = deps.registry->OtherPlaces(root, host.app_name);
  if (!places) return Fail(places.error());
  PendingFailure failure(deps);
  for (const auto& place : *places) {
    if (!place.present) continue;
    Status linked = Link(*deps.registry, root, place, target_name);
    if (!linked) {
      failure.Set(linked.error());
      continue;
    }
    failure.Flush();
    log::Info("Installed: " + deps.registry->KeyPath(root, place.key));
  }
  return failure.Take();
}

namespace {

// Deletes the default value of `key` under `root` when it names `target`.
// Returns the value found (nullopt: none) or the failure.
Result<std::optional<std::string>> DeleteValueNaming(
    platform::NativeHostRegistry& registry, RegistryRoot root,
    std::string_view key, const std::string& target) {
  auto value = registry.ReadDefaultValue(root, key);
  if (!value) return Fail(value.error());
  if (!*value || **value != target) return value;
  auto opened = registry.OpenKey(root, key);
  if (!opened) return Fail(opened.error());
  Status deleted = (*opened)->DeleteDefaultValue();
  (*opened)->Close();
  if (!deleted) return Fail(deleted.error());
  return value;
}

}  // namespace

bool Uninstall(const Host& host, bool force_all, RegistrationDeps& deps) {
  std::string registry_name = RegistryName(host);
  std::string target_name = TargetName(host);
  RegistryRoot root = Root(force_all);
  bool ok = true;

  // Chrome's value: only when it names this manifest; one naming another
  // copy's manifest (a package's, a second installation's) is theirs.
  auto chrome =
      DeleteValueNaming(*deps.registry, root, registry_name, target_name);
  if (!chrome) {
    deps.report(chrome.error());
    ok = false;
  }

  // The other browsers' links, by the same rule.
  if (auto places = deps.registry->OtherPlaces(root, host.app_name)) {
    for (const auto& place : *places) {
      auto value =
          DeleteValueNaming(*deps.registry, root, place.key, target_name);
      if (!value) {
        deps.report(value.error());
        ok = false;
      } else if (*value && **value == target_name) {
        log::Info("Uninstalled: " + deps.registry->KeyPath(root, place.key));
      }
    }
  }

  // The manifest is shared by both scopes: it stays while the other one
  // still names it.
  if (std::string naming =
          OtherScopeNaming(*deps.registry, root, host, target_name);
      !naming.empty()) {
    log::Info("Manifest kept: " + target_name + " is still registered at " +
              naming);
  } else {
    bool not_found = false;
    if (auto removed = deps.remove_file(target_name, &not_found);
        !removed && !not_found) {
      deps.report(removed.error());
      ok = false;
    }
  }
  std::string key_path = deps.registry->KeyPath(root, registry_name);
  if (!chrome) return ok;
  if (!*chrome) {
    log::Info("Not registered: " + key_path);
  } else if (**chrome != target_name) {
    log::Info("Kept: " + key_path + " names another manifest: " + **chrome);
  } else {
    log::Info("Uninstalled: " + key_path);
  }
  return ok;
}

std::string ProfileManifestPath(const Host& host,
                                std::string_view profile_dir) {
  std::string folder(profile_dir);
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
    folder.pop_back();
  }
  return folder + "/NativeMessagingHosts/" + host.app_name + ".json";
}

Status InstallProfile(const Host& host, std::string_view profile_dir,
                      RegistrationDeps& deps) {
  if (host.exec_name.empty()) return Fail("program path is unknown");
  if (!utf8::IsValid(host.exec_name)) {
    return Fail("program path is not valid UTF-8: " +
                utf8::Sanitize(host.exec_name));
  }
  std::string path = ProfileManifestPath(host, profile_dir);
  if (auto made = deps.make_folders(platform::PathBeside(path, "")); !made) {
    return made;
  }
  if (auto written = deps.write_file(path, host.ManifestText(), kManifestMode);
      !written) {
    return written;
  }
  log::Info("Installed: " + path);
  return OkStatus();
}

bool UninstallProfile(const Host& host, std::string_view profile_dir,
                      RegistrationDeps& deps) {
  std::string path = ProfileManifestPath(host, profile_dir);
  bool not_found = false;
  if (auto removed = deps.remove_file(path, &not_found); !removed) {
    if (not_found) {
      log::Info("Not registered: " + path);
      return true;
    }
    deps.report(removed.error());
    return false;
  }
  log::Info("Uninstalled: " + path);
  return true;
}

std::string FirefoxTargetName(const Host& host) {
  return platform::PathBeside(host.exec_name, host.app_name + ".firefox.json");
}

namespace {

RegistryRoot OtherRoot(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? RegistryRoot::kCurrentUser
                                             : RegistryRoot::kLocalMachine;
}

// Firefox's key of the other scope, as a person reads it, when its value
// names `target`; empty otherwise or when it cannot be read.
std::string FirefoxOtherScopeNaming(platform::NativeHostRegistry& registry,
                                    RegistryRoot root, const Host& host,
                                    const std::string& target) {
  RegistryRoot other = OtherRoot(root);
  auto key = registry.FirefoxKey(other, host.app_name);
  if (!key) return "";
  auto value = registry.ReadDefaultValue(other, *key);
  if (value && *value && **value == target)
    return registry.KeyPath(other, *key);
  return "";
}

}  // namespace

Status InstallFirefox(const Host& host, bool force_all,
                      RegistrationDeps& deps) {
  RegistryRoot root = Root(force_all);
  std::string target_name = FirefoxTargetName(host);
  if (host.exec_name.empty()) return Fail("program path is unknown");
  if (!utf8::IsValid(host.exec_name)) {
    return Fail("program path is not valid UTF-8: " +
                utf8::Sanitize(host.exec_name));
  }
  if (auto written = deps.write_file(target_name, host.FirefoxManifestText(),
                                     kManifestMode);
      !written) {
    return written;
  }
  auto key_name = deps.registry->FirefoxKey(root, host.app_name);
  if (!key_name) return Fail(key_name.error());
  auto key = deps.registry->CreateKey(root, *key_name);
  if (!key) return Fail(key.error());
  Status set = (*key)->SetDefaultValue(target_name);
  (*key)->Close();
  if (!set) return set;
  log::Info("Installed: " + deps.registry->KeyPath(root, *key_name));
  return OkStatus();
}

bool UninstallFirefox(const Host& host, bool force_all,
                      RegistrationDeps& deps) {
  RegistryRoot root = Root(force_all);
  std::string target_name = FirefoxTargetName(host);
  bool ok = true;

  // Only a value naming this program's Firefox manifest is ours.
  if (auto key_name = deps.registry->FirefoxKey(root, host.app_name)) {
    auto value =
        DeleteValueNaming(*deps.registry, root, *key_name, target_name);
    if (!value) {
      deps.report(value.error());
      ok = false;
    } else if (*value && **value == target_name) {
      log::Info("Uninstalled: " + deps.registry->KeyPath(root, *key_name));
    }
  }

  if (std::string naming =
          FirefoxOtherScopeNaming(*deps.registry, root, host, target_name);
      !naming.empty()) {
    log::Info("Manifest kept: " + target_name + " is still registered at " +
              naming);
    return ok;
  }
  bool not_found = false;
  if (auto removed = deps.remove_file(target_name, &not_found);
      !removed && !not_found) {
    deps.report(removed.error());
    ok = false;
  }
  return ok;
}

}  // namespace brantel::host
