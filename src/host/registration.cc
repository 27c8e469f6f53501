#include "host/registration.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/inspect.h"
#include "platform/folders.h"
#include "platform/path.h"

namespace brantel::host {
namespace {

constexpr int kManifestMode = 0644;

using platform::RegistryRoot;

RegistryRoot Root(bool force_all) {
  return force_all ? RegistryRoot::kLocalMachine : RegistryRoot::kCurrentUser;
}

}  // namespace

RegistrationSystem SystemRegistration() {
  RegistrationSystem sys;
  sys.registry = &platform::SystemNativeHostRegistry();
  sys.write_file = platform::WriteWholeFile;
  sys.remove_file = platform::RemoveFile;
  sys.make_folders = platform::MakeFolders;
  return sys;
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

std::optional<std::vector<std::string>> OriginsInUse(const Host& host) {
  if (host.exec_name.empty()) return host.allowed_exts;
  auto text = platform::ReadSmallFile(TargetName(host), kManifestReadLimit);
  if (!text) return host.allowed_exts;
  ManifestOrigins manifest;
  if (!json::Decode(*text, &manifest) || manifest.name != host.app_name ||
      !manifest.origins) {
    return host.allowed_exts;
  }
  return manifest.origins;
}

namespace {

// A failure that is only logged once the next record is due, so that the
// last one can be returned to the caller, which logs it: each failure gets
// one record, in the order in which they happened.
class PendingFailure {
 public:
  void Set(const Error& error) {
    Flush();
    text_ = error.message();
    pending_ = true;
  }
  void Flush() {
    if (pending_) log::Error(text_);
    pending_ = false;
  }
  Status Take() {
    if (!pending_) return OkStatus();
    pending_ = false;
    return Fail(std::move(text_));
  }

 private:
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

Status Install(const Host& host, bool force_all, RegistrationSystem& sys) {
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
  if (auto written = sys.write_file(target_name, manifest, kManifestMode);
      !written) {
    return written;
  }
  auto key = sys.registry->CreateKey(root, registry_name);
  if (!key) return Fail(key.error());
  if (auto set = (*key)->SetDefaultValue(target_name); !set) {
    (*key)->Close();
    return set;
  }
  log::Info("Installed: " + sys.registry->KeyPath(root, registry_name));
  (*key)->Close();

  // The rest of the browser family, where the browser is present. A
  // failure here does not undo Chrome's registration; the run still ends
  // with the (last) failure.
  auto places = sys.registry->OtherPlaces(root, host.app_name);
  if (!places) return Fail(places.error());
  PendingFailure failure;
  for (const auto& place : *places) {
    if (!place.present) continue;
    Status linked = Link(*sys.registry, root, place, target_name);
    if (!linked) {
      failure.Set(linked.error());
      continue;
    }
    failure.Flush();
    log::Info("Installed: " + sys.registry->KeyPath(root, place.key));
  }
  return failure.Take();
}

void Uninstall(const Host& host, bool force_all, RegistrationSystem& sys) {
  std::string registry_name = RegistryName(host);
  std::string target_name = TargetName(host);
  RegistryRoot root = Root(force_all);

  auto key = sys.registry->OpenKey(root, registry_name);
  if (!key) {
    log::Error(key.error().message());
  } else if (auto deleted = (*key)->DeleteDefaultValue(); !deleted) {
    log::Error(deleted.error().message());
  }

  // The other browsers' links: only those that name this manifest; a link
  // to anything else belongs to someone else.
  if (auto places = sys.registry->OtherPlaces(root, host.app_name)) {
    for (const auto& place : *places) {
      auto value = sys.registry->ReadDefaultValue(root, place.key);
      if (!value) {
        log::Error(value.error().message());
        continue;
      }
      if (!*value || **value != target_name) continue;
      auto other = sys.registry->OpenKey(root, place.key);
      Status deleted =
          other ? (*other)->DeleteDefaultValue() : Fail(other.error());
      if (other) (*other)->Close();
      if (!deleted) {
        log::Error(deleted.error().message());
        continue;
      }
      log::Info("Uninstalled: " + sys.registry->KeyPath(root, place.key));
    }
  }

  // The manifest is shared by both scopes: it stays while the other one
  // still names it.
  if (std::string naming =
          OtherScopeNaming(*sys.registry, root, host, target_name);
      !naming.empty()) {
    log::Info("Manifest kept: " + target_name + " is still registered at " +
              naming);
  } else {
    bool not_found = false;
    if (auto removed = sys.remove_file(target_name, &not_found);
        !removed && !not_found) {
      log::Error(removed.error().message());
    }
  }
  log::Info("Uninstalled: " + sys.registry->KeyPath(root, registry_name));
  if (key) (*key)->Close();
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
                      RegistrationSystem& sys) {
  if (host.exec_name.empty()) return Fail("program path is unknown");
  if (!utf8::IsValid(host.exec_name)) {
    return Fail("program path is not valid UTF-8: " +
                utf8::Sanitize(host.exec_name));
  }
  std::string path = ProfileManifestPath(host, profile_dir);
  if (auto made = sys.make_folders(platform::PathBeside(path, "")); !made) {
    return made;
  }
  if (auto written = sys.write_file(path, host.ManifestText(), kManifestMode);
      !written) {
    return written;
  }
  log::Info("Installed: " + path);
  return OkStatus();
}

void UninstallProfile(const Host& host, std::string_view profile_dir,
                      RegistrationSystem& sys) {
  std::string path = ProfileManifestPath(host, profile_dir);
  bool not_found = false;
  if (auto removed = sys.remove_file(path, &not_found); !removed) {
    log::Error(removed.error().message());
    return;
  }
  log::Info("Uninstalled: " + path);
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
                      RegistrationSystem& sys) {
  RegistryRoot root = Root(force_all);
  std::string target_name = FirefoxTargetName(host);
  if (host.exec_name.empty()) return Fail("program path is unknown");
  if (!utf8::IsValid(host.exec_name)) {
    return Fail("program path is not valid UTF-8: " +
                utf8::Sanitize(host.exec_name));
  }
  if (auto written = sys.write_file(target_name, host.FirefoxManifestText(),
                                    kManifestMode);
      !written) {
    return written;
  }
  auto key_name = sys.registry->FirefoxKey(root, host.app_name);
  if (!key_name) return Fail(key_name.error());
  auto key = sys.registry->CreateKey(root, *key_name);
  if (!key) return Fail(key.error());
  Status set = (*key)->SetDefaultValue(target_name);
  (*key)->Close();
  if (!set) return set;
  log::Info("Installed: " + sys.registry->KeyPath(root, *key_name));
  return OkStatus();
}

void UninstallFirefox(const Host& host, bool force_all,
                      RegistrationSystem& sys) {
  RegistryRoot root = Root(force_all);
  std::string target_name = FirefoxTargetName(host);

  // Only a value naming this program's Firefox manifest is ours.
  if (auto key_name = sys.registry->FirefoxKey(root, host.app_name)) {
    auto value = sys.registry->ReadDefaultValue(root, *key_name);
    if (!value) {
      log::Error(value.error().message());
    } else if (*value && **value == target_name) {
      auto key = sys.registry->OpenKey(root, *key_name);
      Status deleted = key ? (*key)->DeleteDefaultValue() : Fail(key.error());
      if (key) (*key)->Close();
      if (deleted) {
        log::Info("Uninstalled: " + sys.registry->KeyPath(root, *key_name));
      } else {
        log::Error(deleted.error().message());
      }
    }
  }

  if (std::string naming =
          FirefoxOtherScopeNaming(*sys.registry, root, host, target_name);
      !naming.empty()) {
    log::Info("Manifest kept: " + target_name + " is still registered at " +
              naming);
    return;
  }
  bool not_found = false;
  if (auto removed = sys.remove_file(target_name, &not_found);
      !removed && !not_found) {
    log::Error(removed.error().message());
  }
}

}  // namespace brantel::host
