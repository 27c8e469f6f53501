/*
 * Finds installed browsers through their App Paths keys and the usual program folders, and lists
 * the registry keys a browser reads for a native-messaging host. A registered path counts only
 * when it names an existing file, so a stale key falls through to the next source. The lookups are
 * built from a short list of keys per browser, repeated for the current user and for both machine
 * views. Nothing is read from the registry while listing them; the caller gets the keys in reading
 * order.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/browsers.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

struct Programs {
  Browser browser;
  // Null skips the registry and leaves the folders as the one way to find the browser.
  const wchar_t* exe;  // the App Paths name, or null
  // Below %LOCALAPPDATA%, %ProgramFiles% and %ProgramFiles(x86)%.
  const wchar_t* folder_path;
};

constexpr Programs kPrograms[] = {
    {Browser::kChrome, L"chrome.exe",
     L"Google\\Chrome\\Application\\chrome.exe"},
    {Browser::kChromeBeta, nullptr,
     L"Google\\Chrome Beta\\Application\\chrome.exe"},
    {Browser::kChromeDev, nullptr,
     L"Google\\Chrome Dev\\Application\\chrome.exe"},
    // Chromium's App Paths name is Chrome's: only its folder tells it.
    {Browser::kChromium, nullptr, L"Chromium\\Application\\chrome.exe"},
    {Browser::kEdge, L"msedge.exe",
     L"Microsoft\\Edge\\Application\\msedge.exe"},
    {Browser::kBrave, L"brave.exe",
     L"BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    {Browser::kVivaldi, L"vivaldi.exe", L"Vivaldi\\Application\\vivaldi.exe"},
    {Browser::kFirefox, L"firefox.exe", L"Mozilla Firefox\\firefox.exe"},
};

// A failed query, such as for a missing path, counts as no file; folders are ruled out by their
// attribute.
bool IsFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The first call returns the size with the terminating null, the second the length without it, so
// the resize drops the null. A value of 4 characters gives 5, then 4. Unset and empty variables
// both give "".
std::wstring EnvW(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

// The default value of an App Paths key, quotes taken off.
std::wstring AppPath(HKEY root, const wchar_t* exe) {
  std::wstring key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  key += exe;
  wchar_t value[MAX_PATH * 2];
  // Counted in bytes, not characters. A value that does not fit makes the call fail and is treated
  // like a missing key.
  DWORD bytes = sizeof value;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
                   &bytes) != ERROR_SUCCESS) {
    return L"";
  }
  std::wstring path(value);
  // The size test keeps a lone quote from being taken for both the opening and the closing one.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    path = path.substr(1, path.size() - 2);
  }
  return path;
}

class InstalledPrograms : public BrowserPrograms {
 public:
  std::optional<std::string> Find(Browser browser) override {
    for (const Programs& p : kPrograms) {
      if (p.browser != browser) continue;
      if (p.exe != nullptr) {
        // The user's own registration goes before the machine's.
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
          std::wstring path = AppPath(root, p.exe);
          if (!path.empty() && IsFile(path)) return FromWide(path);
        }
      }
      for (const wchar_t* var :
           {L"LOCALAPPDATA", L"ProgramFiles", L"ProgramFiles(x86)"}) {
        std::wstring folder = EnvW(var);
        // Without this, an unset variable would give a path starting with a backslash, which means
        // the root of the current drive.
        if (folder.empty()) continue;
        std::wstring path = folder + L"\\" + p.folder_path;
        if (IsFile(path)) return FromWide(path);
      }
    }
    return std::nullopt;
  }
};

constexpr char kChromeKey[] =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\";

// `where` is the text for people and `key` the one to open without the root's name. `key` is moved
// from last, after `where` has been built from it.
HostLookup Key(RegistryRoot root, RegistryView view, std::string key) {
  HostLookup lookup;
  lookup.kind = HostLookup::Kind::kRegistry;
  lookup.machine = root == RegistryRoot::kLocalMachine;
  lookup.root = root;
  lookup.view = view;
  lookup.where = (lookup.machine ? "HKLM\\" : "HKCU\\") + key;
  if (view == RegistryView::k32) lookup.where += " (32-bit view)";
  if (view == RegistryView::k64) lookup.where += " (64-bit view)";
  lookup.key = std::move(key);
  return lookup;
}

}  // namespace

BrowserPrograms& SystemBrowserPrograms() {
  static InstalledPrograms programs;
  return programs;
}

bool RelativeHostPathsAllowed() { return true; }

// The profile folder is left unnamed because it has no effect here, and this version has no
// failing path.
Result<std::vector<HostLookup>> HostLookups(Browser browser,
                                            std::string_view host_name,
                                            std::string_view) {
  std::string host(host_name);
  std::vector<std::string> keys;
  // A browser's own key must come before Chrome's, since the order in `keys` is kept within each
  // root and view.
  switch (browser) {
    case Browser::kFirefox:
      keys.push_back("Software\\Mozilla\\NativeMessagingHosts\\" + host);
      break;
    case Browser::kChromium:
      keys.push_back("Software\\Chromium\\NativeMessagingHosts\\" + host);
      keys.push_back(kChromeKey + host);
      break;
    case Browser::kEdge:
      keys.push_back("Software\\Microsoft\\Edge\\NativeMessagingHosts\\" +
                     host);
      keys.push_back(kChromeKey + host);
      break;
    // The Chrome channels, Brave and Vivaldi read Chrome's key alone.
    default:
      keys.push_back(kChromeKey + host);
      break;
  }
  std::vector<HostLookup> lookups;
  for (const std::string& key : keys) {
    lookups.push_back(
        Key(RegistryRoot::kCurrentUser, RegistryView::kDefault, key));
  }
  // The view is the outer loop, so both keys are tried in the 32-bit view before the 64-bit one.
  // Edge gets six lookups: its own key and Chrome's for the user, then the same pair in each
  // machine view. A browser with one key gets three.
  for (RegistryView view : {RegistryView::k32, RegistryView::k64}) {
    for (const std::string& key : keys) {
      lookups.push_back(Key(RegistryRoot::kLocalMachine, view, key));
    }
  }
  return lookups;
}

}  // namespace brantel::platform
