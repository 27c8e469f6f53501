#include "host/registration.h"

#include "base/log.h"
#include "platform/file.h"
#include "platform/path.h"

namespace brantel::host {
namespace {

constexpr int kManifestMode = 0644;

platform::RegistryRoot Root(bool force_all) {
  return force_all ? platform::RegistryRoot::kLocalMachine
                   : platform::RegistryRoot::kCurrentUser;
}

}  // namespace

RegistrationSystem SystemRegistration() {
  RegistrationSystem sys;
  sys.registry = &platform::SystemNativeHostRegistry();
  sys.write_file = platform::WriteWholeFile;
  sys.remove_file = platform::RemoveFile;
  return sys;
}

std::string RegistryName(const Host& host) {
  return "Software\\Google\\Chrome\\NativeMessagingHosts\\" + host.app_name;
}

std::string TargetName(const Host& host) {
  return platform::PathBeside(host.exec_name, host.app_name + ".json");
}

Status Install(const Host& host, bool force_all, RegistrationSystem& sys) {
  std::string manifest = host.ManifestText();
  std::string registry_name = RegistryName(host);
  std::string target_name = TargetName(host);

  if (auto written = sys.write_file(target_name, manifest, kManifestMode);
      !written) {
    return written;
  }
  auto key = sys.registry->CreateKey(Root(force_all), registry_name);
  if (!key) return Fail(key.error());
  if (auto set = (*key)->SetDefaultValue(target_name); !set) {
    (*key)->Close();
    return set;
  }
  log::Info("Installed: " +
            sys.registry->KeyPath(Root(force_all), registry_name));
  (*key)->Close();
  return OkStatus();
}

void Uninstall(const Host& host, bool force_all, RegistrationSystem& sys) {
  std::string registry_name = RegistryName(host);
  std::string target_name = TargetName(host);

  auto key = sys.registry->OpenKey(Root(force_all), registry_name);
  if (!key) {
    log::Error(key.error().message());
  } else if (auto deleted = (*key)->DeleteDefaultValue(); !deleted) {
    log::Error(deleted.error().message());
  }
  bool not_found = false;
  if (auto removed = sys.remove_file(target_name, &not_found);
      !removed && !not_found) {
    log::Error(removed.error().message());
  }
  log::Info("Uninstalled: " +
            sys.registry->KeyPath(Root(force_all), registry_name));
  if (key) (*key)->Close();
}

Status Host::Install(bool force_all) {
  RegistrationSystem sys = SystemRegistration();
  return host::Install(*this, force_all, sys);
}

void Host::Uninstall(bool force_all) {
  RegistrationSystem sys = SystemRegistration();
  host::Uninstall(*this, force_all, sys);
}

}  // namespace brantel::host
