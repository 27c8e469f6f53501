// The Windows print spooler: EnumPrintersW.
#include <windows.h>
#include <winspool.h>

#include <string>
#include <vector>

#include "platform/spooler.h"
#include "platform/win32.h"

namespace brantel::platform {

SpoolerAddress LocalSpooler() {
  SpoolerAddress a;
  a.native = true;
  return a;
}

Result<std::vector<std::string>> ListSpoolerPrinters() {
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD returned = 0;
  // The first call learns the size; with printers it fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (EnumPrintersW(kFlags, nullptr, 5, nullptr, 0, &needed, &returned)) {
    return std::vector<std::string>{};
  }
  DWORD err = GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) {
    return Fail(Error(Win32ErrorText(err)));
  }
  std::vector<BYTE> buf(needed);
  if (!EnumPrintersW(kFlags, nullptr, 5, buf.data(), needed, &needed,
                     &returned)) {
    return Fail(Error(Win32ErrorText(GetLastError())));
  }
  std::vector<std::string> names;
  names.reserve(returned);
  const auto* info = reinterpret_cast<const PRINTER_INFO_5W*>(buf.data());
  for (DWORD i = 0; i < returned; ++i) {
    names.push_back(
        FromWide(info[i].pPrinterName != nullptr ? info[i].pPrinterName : L""));
  }
  return names;
}

SpoolerAddress CupsServerAddress(const char*, bool) { return LocalSpooler(); }

}  // namespace brantel::platform
