/*
 * Answers questions about files from their attributes, handles and content, and reads the default
 * value of a registry key. SameFile opens both paths through OpenForQuery and compares file
 * identities. ReadRegistryDefault keeps a missing key or value, a success holding nullopt, apart
 * from other errors.
 */
#include <windows.h>

#include <string>

#include "base/ascii.h"
#include "platform/inspect.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// Access 0 suffices for querying a file's information and asks for no right to read its content.
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open folders. The caller closes the handle.
HANDLE OpenForQuery(std::string_view path) {
  return CreateFileW(ToWide(path).c_str(), 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

}  // namespace

std::optional<std::string> LinkTarget(std::string_view) { return std::nullopt; }

bool PathExists(std::string_view path) {
  return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status ReadFilePieces(std::string_view path,
                      const std::function<bool(std::string_view)>& piece) {
  std::string p(path);
  HANDLE file = CreateFileW(ToWide(p).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Win32Error("open " + p, GetLastError()));
  }
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                  nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(file);
      return Fail(Win32Error("read " + p, err));
    }
    // A successful read of 0 bytes is the end of the file. The view points into `buffer`, which
    // the next read overwrites, so `piece` must copy what it wants to keep.
    if (n == 0 || !piece(std::string_view(buffer.data(), n))) break;
  }
  CloseHandle(file);
  return OkStatus();
}

// The length test protects the subtraction below, which would wrap around for a path under four
// characters. "tool.EXE" passes, but a folder named "tool.exe" does not.
bool IsExecutableFile(std::string_view path) {
  DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || path.size() < 4) {
    return false;
  }
  return EqualFoldAscii(path.substr(path.size() - 4), ".exe");
}

bool SameFile(std::string_view a, std::string_view b) {
  HANDLE fa = OpenForQuery(a);
  if (fa == INVALID_HANDLE_VALUE) return false;
  HANDLE fb = OpenForQuery(b);
  if (fb == INVALID_HANDLE_VALUE) {
    CloseHandle(fa);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION ia, ib;
  bool same = GetFileInformationByHandle(fa, &ia) &&
              GetFileInformationByHandle(fb, &ib) &&
              ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
              ia.nFileIndexHigh == ib.nFileIndexHigh &&
              ia.nFileIndexLow == ib.nFileIndexLow;
  CloseHandle(fa);
  CloseHandle(fb);
  return same;
}

Result<std::optional<std::string>> ReadRegistryDefault(RegistryRoot root,
                                                       RegistryView view,
                                                       std::string_view key) {
  // When neither flag is added, the system picks the view that matches this process.
  REGSAM sam = KEY_QUERY_VALUE;
  if (view == RegistryView::k32) sam |= KEY_WOW64_32KEY;
  if (view == RegistryView::k64) sam |= KEY_WOW64_64KEY;
  HKEY handle = nullptr;
  LONG rc =
      RegOpenKeyExW(root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE
                                                        : HKEY_CURRENT_USER,
                    ToWide(key).c_str(), 0, sam, &handle);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) {
    return Fail(Error(Win32ErrorText(static_cast<uint32_t>(rc))));
  }
  std::wstring value;
  DWORD bytes = 0;
  // The first call only asks for the size in bytes, the second fetches the text. RRF_RT_REG_SZ
  // makes a value of another type an error.
  rc = RegGetValueW(handle, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr,
                    &bytes);
  if (rc == ERROR_SUCCESS) {
    // Leaves one character to spare: a reported 10 bytes gives 6 characters, so 12 bytes are
    // offered to the second call.
    value.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = RegGetValueW(handle, nullptr, nullptr, RRF_RT_REG_SZ, nullptr,
                      value.data(), &bytes);
  }
  RegCloseKey(handle);
  // The key exists but has no default value.
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) {
    return Fail(Error(Win32ErrorText(static_cast<uint32_t>(rc))));
  }
  // Cuts the terminating null and the spare character, which would otherwise stay in the result.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return FromWide(value);
}

}  // namespace brantel::platform
