// The Windows print spooler: EnumPrintersW.
#include "platform/spooler_win.h"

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

Result<std::vector<std::string>> ListSpoolerPrintersWith(
    const EnumPrinters5& enum_printers) {
  DWORD needed = 0;
  DWORD returned = 0;
  // The first call learns the size; with printers it fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (enum_printers(nullptr, 0, &needed, &returned)) {
    // Success with no buffer at all means there was nothing to return.
    return std::vector<std::string>{};
  }
  DWORD err = GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) {
    return Fail(Error(Win32ErrorText(err)));
  }
  // The size is in bytes and covers the records together with the names they point to.
  std::vector<BYTE> buf(needed);
  // A printer added since the last call needs a larger buffer.
  while (!enum_printers(buf.data(), static_cast<DWORD>(buf.size()), &needed,
                        &returned)) {
    err = GetLastError();
    // Going on makes sense only when a larger size is asked for. Without the second test, a
    // repeated refusal at the same size would loop forever.
    if (err != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size()) {
      return Fail(Error(Win32ErrorText(err)));
    }
    buf.resize(needed);
  }
  std::vector<std::string> names;
  names.reserve(returned);
  // The name pointers in the records lead back into `buf`, so it has to stay alive and unresized
  // until the names are converted.
  const auto* info = reinterpret_cast<const PRINTER_INFO_5W*>(buf.data());
  for (DWORD i = 0; i < returned; ++i) {
    // A record without a name still gets an entry, an empty one, so the list has `returned`
    // entries.
    names.push_back(
        FromWide(info[i].pPrinterName != nullptr ? info[i].pPrinterName : L""));
  }
  return names;
}

Result<std::vector<std::string>> ListSpoolerPrinters() {
  return ListSpoolerPrintersWith(
      [](BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
        return EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS,
                             nullptr, 5, buf, size, needed, returned);
      });
}

Result<SpoolerPrinterBits> SpoolerPrinterState(std::string_view name) {
  std::wstring wide = ToWide(name);
  HANDLE printer = nullptr;
  // OpenPrinterW takes a non-const string, hence data() on a local copy.
  if (!OpenPrinterW(wide.data(), &printer, nullptr)) {
    return Fail(Error(Win32ErrorText(GetLastError())).Wrap("open printer"));
  }
  DWORD needed = 0;
  std::vector<BYTE> buf;
  BOOL ok = GetPrinterW(printer, 2, nullptr, 0, &needed);
  // The code is kept here because ClosePrinter below may replace the thread's last error.
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  // The first call learns the size; the details may grow in between.
  while (!ok && err == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
    buf.resize(needed);
    ok = GetPrinterW(printer, 2, buf.data(), static_cast<DWORD>(buf.size()),
                     &needed);
    err = ok ? ERROR_SUCCESS : GetLastError();
  }
  // Every path after a successful open comes through here, so the handle is closed once, before
  // any return.
  ClosePrinter(printer);
  // The size test guards the cast below: `buf` must hold at least one whole record.
  if (!ok || buf.size() < sizeof(PRINTER_INFO_2W)) {
    return Fail(Error(Win32ErrorText(err)).Wrap("get printer"));
  }
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  return SpoolerPrinterBits{info->Status, info->Attributes};
}

// Both arguments are ignored; the answer is the native spooler whatever they say.
SpoolerAddress CupsServerAddress(const char*, bool) { return LocalSpooler(); }

}  // namespace brantel::platform
