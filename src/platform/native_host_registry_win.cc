/*
 * Keeps native messaging host registrations in the Windows registry, each as the default value of
 * a key. A single WinRegistry opens keys and reads values; CreateKey and OpenKey hand out a
 * WinRegistryKey, which owns its handle and makes the changes. Names and texts are converted with
 * ToWide and FromWide on the way in and out, and failures carry the system's bare message.
 */
#include <windows.h>

#include <string>

#include "platform/native_host_registry.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// The bare system message of a registry function's result code.
Error RegistryError(LONG code) {
  // Win32Error words it "<what>: <text>"; with no "what" only the text
  // remains after the separator.
  std::string text = Win32Error("", static_cast<uint32_t>(code)).message();
  // Drops the leading ": ". substr throws if the text is shorter than two characters.
  return Error(text.substr(2));
}

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE
                                             : HKEY_CURRENT_USER;
}

// Holds the handle until Close or destruction. After Close key_ is null, so both changes fail with
// ERROR_INVALID_HANDLE and a repeated Close does nothing.
class WinRegistryKey : public RegistryKey {
 public:
  explicit WinRegistryKey(HKEY key) : key_(key) {}
  ~WinRegistryKey() override { Close(); }

  Status SetDefaultValue(std::string_view text) override {
    if (key_ == nullptr) return Fail(RegistryError(ERROR_INVALID_HANDLE));
    std::wstring wide = ToWide(text);
    // REG_SZ: the size counts the terminating NUL.
    DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    // The null name selects the default value. A text of 14 characters is stored as (14 + 1) * 2 =
    // 30 bytes.
    LONG rc =
        RegSetValueExW(key_, nullptr, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    return OkStatus();
  }

  Status DeleteDefaultValue() override {
    if (key_ == nullptr) return Fail(RegistryError(ERROR_INVALID_HANDLE));
    // The key itself stays. A value that is not there is a failure here, whereas ReadDefaultValue
    // reports it as none.
    LONG rc = RegDeleteValueW(key_, L"");
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    return OkStatus();
  }

  void Close() override {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_;
};

class WinRegistry : public NativeHostRegistry {
 public:
  Result<std::unique_ptr<RegistryKey>> CreateKey(
      RegistryRoot root, std::string_view name) override {
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it with any missing parents. KEY_SET_VALUE
    // covers setting and deleting values but not reading them.
    LONG rc = RegCreateKeyExW(RootKey(root), ToWide(name).c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    return std::make_unique<WinRegistryKey>(key);
  }

  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                               std::string_view name) override {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(RootKey(root), ToWide(name).c_str(), 0,
                            KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    return std::make_unique<WinRegistryKey>(key);
  }

  // The prefix is not part of a key name: the other methods take the name without it and the root
  // separately.
  std::string KeyPath(RegistryRoot root, std::string_view name) override {
    std::string path =
        root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKCU\\";
    path += name;
    return path;
  }

  Result<std::optional<std::string>> ReadDefaultValue(
      RegistryRoot root, std::string_view name) override {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(RootKey(root), ToWide(name).c_str(), 0,
                            KEY_QUERY_VALUE, &key);
    // No key counts as no value, just as a key without a default value does below.
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    std::wstring value;
    // The first pass has no buffer and only learns the size: 30 bytes give 30 / 2 + 1 = 16
    // characters. The extra one keeps the buffer from staying empty, so the next success ends the
    // loop. A value that grows in between gives ERROR_MORE_DATA and another pass.
    for (;;) {
      DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      rc = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr,
                        value.empty() ? nullptr : value.data(), &bytes);
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && value.empty())) {
        value.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      break;
    }
    // Closed before rc is looked at, so that each of the returns below leaves no handle open.
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return Fail(RegistryError(rc));
    // The size counts the terminating NUL.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return FromWide(value);
  }

  // Chrome's key serves Chromium and Edge too (see the header).
  Result<std::vector<BrowserPlace>> OtherPlaces(RegistryRoot,
                                                std::string_view) override {
    return std::vector<BrowserPlace>{};
  }

  // The key name is the same under either root, so callers pass the root again when they use it.
  Result<std::string> FirefoxKey(RegistryRoot,
                                 std::string_view host_name) override {
    return "Software\\Mozilla\\NativeMessagingHosts\\" + std::string(host_name);
  }
};

}  // namespace

NativeHostRegistry& SystemNativeHostRegistry() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static WinRegistry registry;
  return registry;
}

}  // namespace brantel::platform
