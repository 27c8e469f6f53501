// Helpers for the Windows files of this folder only: UTF-8 <-> UTF-16,
// the text of a Win32 error code and the start of Winsock.
#ifndef BRANTEL_PLATFORM_WIN32_H_
#define BRANTEL_PLATFORM_WIN32_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brantel::platform {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring ToWide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string FromWide(std::wstring_view text);

// The system's text for the Win32 error code `err` (FormatMessage, US
// English when the system has it), without its trailing "\r\n"; "winapi
// error #<err>" when the system has no text.
std::string Win32ErrorText(uint32_t err);

// "<what>: <FormatMessage text of err>", without the text's trailing
// "\r\n"; "<what>: winapi error #<err>" when the system has no text.
Error Win32Error(std::string_view what, uint32_t err);

// Starts Winsock 2.2 on the first call and leaves it running until the
// process exits. Returns WSAStartup's result, the same on every call: 0 on
// success, else the Winsock error code.
int StartWinsock();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_WIN32_H_
