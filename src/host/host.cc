/*
 * Describes this program as a native-messaging host and writes the manifests by which browsers
 * find it. AppRef supplies the shared Host with its fixed values, Init fills in the path and the
 * fields still empty, and the manifest methods then turn the fields into indented JSON. Init has
 * to run first, or the path in the manifest is empty. The two free checks test the form of an
 * extension's origin or id.
 */
#include "host/host.h"

#include <string>
#include <utility>

#include "platform/executable.h"

namespace brantel::host {
namespace {

// Accepts both kinds of slash. "C:\x\tool.exe" gives "tool", "a.tar.gz" gives "a.tar", and ".tool"
// stays whole because its dot comes first.
std::string BaseNameWithoutExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(base);
}

}  // namespace

bool IsExtensionOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "chrome-extension://";
  // The 33 characters are a 32-letter id and the closing slash. Checking the size first keeps
  // back() and substr() within the text.
  if (origin.size() != kScheme.size() + 33 || !origin.starts_with(kScheme) ||
      origin.back() != '/') {
    return false;
  }
  for (char c : origin.substr(kScheme.size(), 32)) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool IsFirefoxAddonId(std::string_view id) {
  auto is_hex = [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           (c >= '0' && c <= '9');
  };
  auto is_id_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  };
  // The braced form is 8-4-4-4-12 hex digits. Text of this size and in braces is not tried as the
  // other form.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    for (size_t i = 1; i < 37; ++i) {
      bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
    }
    return true;
  }
  // The '@' may come first but not last. A second one fails in the loop, since it is not an id
  // character.
  size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != at && !is_id_char(id[i])) return false;
  }
  return true;
}

// The version as it stands in the program file (see kVersionStampPrefix).
extern const char kVersionStamp[];
// The literal is in two parts because a hex escape takes every hex digit that follows it, and the
// "b" of "brantel" is one.
const char kVersionStamp[] =
    "\x7f"
    "brantel version: " BRANTEL_VERSION;

// Built once, on the first call, even when threads race for it. Later calls return the same
// object, so changes made through the reference are seen by all its users.
Host& AppRef() {
  static Host app_ref = [] {
    Host h;
    h.app_name = "com.korvane.brantel";
    h.allowed_exts = std::vector<std::string>{BRANTEL_ALLOWED_ORIGIN};
    // Read through a volatile pointer: the whole stamp stays in the file.
    const char* volatile stamp = kVersionStamp;
    h.version = stamp + kVersionStampPrefix.size();
    return h;
  }();
  return app_ref;
}

Host* Host::Init() {
  auto path = platform::ExecutablePath();
  // When the path cannot be found, it is left empty and Init goes on without an error.
  return Init(path ? *path : std::string());
}

Host* Host::Init(std::string exec_path) {
  exec_name = std::move(exec_path);
  // The order matters: the name is taken from the path just stored, and the description from the
  // name. For "/opt/tool.bin" and empty fields, both become "tool". Fields already set are kept.
  if (app_name.empty()) app_name = BaseNameWithoutExtension(exec_name);
  if (app_desc.empty()) app_desc = app_name;
  if (app_type.empty()) app_type = "stdio";
  return this;
}

void Host::WriteJson(json::Writer& w) const {
  WriteManifest(w, "allowed_origins",
                [this](json::Writer& w) { w.OptStringList(allowed_exts); });
}

std::string Host::ManifestText() const {
  return json::Indent(json::Encode(*this), "  ");
}

std::string Host::FirefoxManifestText() const {
  json::Writer w;
  WriteManifest(w, "allowed_extensions",
                [this](json::Writer& w) { w.StringList(firefox_exts); });
  return json::Indent(w.Take(), "  ");
}

// Keeps the two manifests alike except for the key and list of allowed extensions. The callback
// must write exactly one value, the one that belongs to `allowed_key`.
void Host::WriteManifest(
    json::Writer& w, std::string_view allowed_key,
    const std::function<void(json::Writer&)>& write_allowed) const {
  w.BeginObject();
  w.Key("name");
  w.String(app_name);
  w.Key("description");
  w.String(app_desc);
  w.Key("path");
  w.String(exec_name);
  w.Key("type");
  w.String(app_type);
  w.Key(allowed_key);
  write_allowed(w);
  w.EndObject();
}

}  // namespace brantel::host
