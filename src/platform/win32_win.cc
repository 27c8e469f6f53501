/*
 * Converts text in two passes, one call to measure and one to fill a string of that size, and
 * builds error text on top: Win32ErrorText reads the system's UTF-16 message and passes it through
 * FromWide, and Win32Error puts a prefix before the result.
 */
#include <windows.h>

#include "platform/win32.h"

namespace brantel::platform {

std::wstring ToWide(std::string_view text) {
  // The conversion calls treat a length of zero as an error, so empty input returns before them.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

std::string Win32ErrorText(uint32_t err) {
  wchar_t buf[512];
  // Without IGNORE_INSERTS a message holding %1 would look for arguments, and none are passed
  // here.
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, err,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           sizeof buf / sizeof buf[0], nullptr);
  // Language 0 lets the system choose when it has no US English text.
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, err, 0, buf, sizeof buf / sizeof buf[0],
                       nullptr);
  }
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  if (n == 0) return "winapi error #" + std::to_string(err);
  return FromWide(std::wstring_view(buf, n));
}

Error Win32Error(std::string_view what, uint32_t err) {
  std::string text(what);
  text += ": ";
  text += Win32ErrorText(err);
  return Error(std::move(text));
}

}  // namespace brantel::platform
