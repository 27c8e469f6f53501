#include <windows.h>

#include <string>

#include "platform/executable.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// Strips the prefix that GetFinalPathNameByHandleW puts in front:
// \\?\C:\dir -> C:\dir, \\?\UNC\server\share -> \\server\share.
std::wstring WithoutLongPrefix(std::wstring path) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  const std::wstring plain = L"\\\\?\\";
  if (path.starts_with(unc)) return L"\\\\" + path.substr(unc.size());
  if (path.starts_with(plain)) return path.substr(plain.size());
  return path;
}

Result<std::wstring> ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n =
        GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Win32Error("GetModuleFileName", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::wstring> FinalPath(const std::wstring& path) {
  HANDLE file = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Win32Error("open " + FromWide(path), GetLastError()));
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(
        file, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      DWORD err = GetLastError();
      CloseHandle(file);
      return Fail(Win32Error("GetFinalPathNameByHandle", err));
    }
    if (n < buf.size()) {
      buf.resize(n);
      CloseHandle(file);
      return WithoutLongPrefix(std::move(buf));
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

}  // namespace

Result<std::string> ExecutablePath() {
  Result<std::wstring> module = ModulePath();
  if (!module) return Fail(module.error());
  // Links are resolved where the system can; the module path stands when
  // it cannot (some file systems have no final path).
  Result<std::wstring> final_path = FinalPath(*module);
  return FromWide(final_path ? *final_path : *module);
}

}  // namespace brantel::platform
