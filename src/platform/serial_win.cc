// Serial ports on Windows: the communications API on "\\.\COMn", opened
// for overlapped I/O.
#include "platform/serial_win.h"

#include <windows.h>

#include <algorithm>

#include "platform/context_wait.h"
#include "platform/serial.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

constexpr char kClosed[] = "Port has been closed";
constexpr char kInvalid[] = "Invalid serial port";
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";

// The system's text for `err`, alone.
std::string SystemText(DWORD err) {
  return Win32Error("", err).message().substr(2);
}

// True when the program runs under Wine, whose ntdll has an export of its
// own for its version.
bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr &&
           GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Read timeouts for "wait up to `ms` for the first byte, then return what
// is there". Windows documents exactly this for ReadIntervalTimeout and
// ReadTotalTimeoutMultiplier both MAXDWORD with the total constant.
//
// Wine's serial driver never completes an overlapped read with those
// MAXDWORD settings: the read stays pending until it is cancelled. Under
// Wine only, a 20 ms interval timeout with the same total constant comes
// closest: the read ends 20 ms after the last byte of a burst, or after the
// constant with ERROR_TIMEOUT when nothing came (Read takes that as 0
// bytes). Real Windows keeps the documented settings.
COMMTIMEOUTS ReadTimeouts(DWORD ms) {
  COMMTIMEOUTS t{};
  if (UnderWine()) {
    t.ReadIntervalTimeout = 20;
    t.ReadTotalTimeoutMultiplier = 0;
  } else {
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
  }
  t.ReadTotalTimeoutConstant = ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return t;
}

// How long a pending write waits before the context is looked at again.
constexpr DWORD kWriteSliceMs = 20;

// Without a read timeout a read waits as long as the system allows for the
// first byte.
constexpr DWORD kNoTimeout = MAXDWORD - 1;

class WinSerialPort : public SerialPort {
 public:
  WinSerialPort(HANDLE handle, HANDLE event) : handle_(handle), event_(event) {}
  ~WinSerialPort() override {
    if (handle_ != nullptr) (void)Close();
  }

  Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    if (handle_ == nullptr) return Fail(kClosed);
    if (timeout.count() < 0 || timeout.count() > 4294967294LL) {
      return Fail("Timeout value invalid or not supported");
    }
    auto ms =
        static_cast<DWORD>(std::min<int64_t>(timeout.count(), 2147483646));
    COMMTIMEOUTS t = ReadTimeouts(ms);
    if (!SetCommTimeouts(handle_, &t)) {
      return Fail(Win32Error(kInvalid, GetLastError()));
    }
    return OkStatus();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (handle_ == nullptr) return Fail(kClosed);
    if (buf.empty()) return 0;
    auto size = static_cast<DWORD>(std::min<size_t>(buf.size(), MAXDWORD));
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD n = 0;
    if (!ReadFile(handle_, buf.data(), size, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return Fail(ReadError(err));
    }
    if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) {
      DWORD err = GetLastError();
      // Wine ends a read that saw no byte within the total timeout with
      // ERROR_TIMEOUT (see ReadTimeouts); Windows returns 0 bytes.
      if (err == ERROR_TIMEOUT && UnderWine()) return 0;
      return Fail(ReadError(err));
    }
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    if (handle_ == nullptr) return Fail(kClosed);
    size_t done = 0;
    while (done < data.size()) {
      auto size =
          static_cast<DWORD>(std::min<size_t>(data.size() - done, MAXDWORD));
      OVERLAPPED ov{};
      ov.hEvent = event_;
      DWORD n = 0;
      if (!WriteFile(handle_, data.data() + done, size, nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return Fail(SystemText(err));
        // A device that does not take what is sent keeps the write
        // pending: wait while the context lasts, looking at it between
        // short waits, then cancel the write.
        bool ended = false;
        while (WaitForSingleObject(event_, kWriteSliceMs) == WAIT_TIMEOUT) {
          if (ctx.Done()) {
            ended = true;
            CancelIoEx(handle_, &ov);
            break;
          }
        }
        if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) {
          DWORD err = GetLastError();
          if (ended && err == ERROR_OPERATION_ABORTED) {
            return Fail(CauseText(ctx));
          }
          return Fail(SystemText(err));
        }
      } else if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) {
        return Fail(SystemText(GetLastError()));
      }
      if (n == 0) break;  // no write timeouts are set; not expected
      done += n;
    }
    return done;
  }

  Status Purge() override {
    if (handle_ == nullptr) return Fail(kClosed);
    if (!PurgeComm(handle_, PURGE_RXCLEAR | PURGE_RXABORT)) {
      return Fail(SystemText(GetLastError()));
    }
    return OkStatus();
  }

  Status Drain() override {
    if (handle_ == nullptr) return Fail(kClosed);
    if (!FlushFileBuffers(handle_)) return Fail(SystemText(GetLastError()));
    return OkStatus();
  }

  Status Close() override {
    if (handle_ == nullptr) return Fail(kClosed);
    HANDLE handle = handle_;
    handle_ = nullptr;
    CloseHandle(event_);
    if (!CloseHandle(handle)) return Fail(SystemText(GetLastError()));
    return OkStatus();
  }

 private:
  // A read that the system aborts, or that finds the device gone (an
  // unplugged USB adapter; under Wine, a terminal that was hung up), ends
  // the port's use.
  static Error ReadError(DWORD err) {
    switch (err) {
      case ERROR_OPERATION_ABORTED:
      case ERROR_BROKEN_PIPE:
      case ERROR_BAD_COMMAND:
      case ERROR_ACCESS_DENIED:
      case ERROR_GEN_FAILURE:
      case ERROR_DEVICE_NOT_CONNECTED:
      case ERROR_DEVICE_REMOVED:
        return Win32Error(kClosed, err);
      default:
        return Error(SystemText(err));
    }
  }

  HANDLE handle_;
  HANDLE event_;  // manual reset, for the one overlapped request at a time
};

// Closes `handle` and returns `error`.
std::unexpected<Error> CloseAndFail(HANDLE handle, Error error) {
  CloseHandle(handle);
  return Fail(std::move(error));
}

}  // namespace

Status SetLine(DCB& dcb, const LineSettings& settings) {
  if (settings.baud <= 0 || settings.baud > MAXDWORD ||
      settings.data_bits < 5 || settings.data_bits > 8) {
    return Fail(Win32Error(kInvalid, ERROR_INVALID_PARAMETER));
  }
  dcb.BaudRate = static_cast<DWORD>(settings.baud);
  dcb.ByteSize = static_cast<BYTE>(settings.data_bits);
  switch (settings.parity) {
    case 1:
      dcb.Parity = ODDPARITY;
      break;
    case 2:
      dcb.Parity = EVENPARITY;
      break;
    case 3:
      dcb.Parity = MARKPARITY;
      break;
    case 4:
      dcb.Parity = SPACEPARITY;
      break;
    default:
      dcb.Parity = NOPARITY;
      break;
  }
  switch (settings.stop_bits) {
    case 1:
      dcb.StopBits = ONE5STOPBITS;
      break;
    case 2:
      dcb.StopBits = TWOSTOPBITS;
      break;
    default:
      dcb.StopBits = ONESTOPBIT;
      break;
  }
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.Parity != NOPARITY;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;  // received null bytes are kept
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  return OkStatus();
}

Result<std::unique_ptr<SerialPort>> OpenSerialPort(
    std::string_view name, const LineSettings& settings) {
  // CreateFileW would read the name only up to a NUL.
  if (name.find('\0') != std::string_view::npos) {
    return Fail(Win32Error("Serial port not found", ERROR_FILE_NOT_FOUND));
  }
  std::wstring path = ToWide(name);
  if (!path.starts_with(kDevicePrefix)) path = kDevicePrefix + path;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              0 /* not shared */, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    switch (err) {
      case ERROR_ACCESS_DENIED:
        return Fail(Win32Error("Serial port busy", err));
      case ERROR_FILE_NOT_FOUND:
        return Fail(Win32Error("Serial port not found", err));
      default:
        return Fail(SystemText(err));
    }
  }

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    return CloseAndFail(handle, Win32Error(kInvalid, GetLastError()));
  }
  if (Status line = SetLine(dcb, settings); !line) {
    return CloseAndFail(handle, line.error());
  }
  if (!SetCommState(handle, &dcb)) {
    return CloseAndFail(handle, Win32Error(kInvalid, GetLastError()));
  }
  COMMTIMEOUTS timeouts = ReadTimeouts(kNoTimeout);
  if (!SetCommTimeouts(handle, &timeouts)) {
    return CloseAndFail(handle, Win32Error(kInvalid, GetLastError()));
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return CloseAndFail(handle, Error(SystemText(GetLastError())));
  }
  return std::make_unique<WinSerialPort>(handle, event);
}

Result<std::vector<std::string>> ListSerialPorts() {
  HKEY key;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                    KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) {
    return Fail(Win32Error("Could not enumerate serial ports", rc));
  }
  std::vector<std::string> ports;
  std::wstring name;
  std::vector<BYTE> data;
  for (DWORD index = 0;;) {
    DWORD max_name = 0, max_data = 0;
    rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, &max_name, &max_data, nullptr,
                          nullptr);
    if (rc != ERROR_SUCCESS) break;
    name.assign(max_name + 1, L'\0');
    data.assign(max_data + sizeof(wchar_t), 0);
    DWORD name_len = max_name + 1;
    DWORD data_len = max_data;
    DWORD type = 0;
    rc = RegEnumValueW(key, index, name.data(), &name_len, nullptr, &type,
                       data.data(), &data_len);
    if (rc == ERROR_MORE_DATA) continue;  // the value grew: ask again
    if (rc != ERROR_SUCCESS) break;
    ++index;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()),
                           data_len / sizeof(wchar_t));
    text = text.substr(0, text.find(L'\0'));  // the text ends at a null
    if (text.empty()) continue;
    ports.push_back(FromWide(text));
  }
  RegCloseKey(key);
  if (rc != ERROR_NO_MORE_ITEMS) {
    return Fail(Win32Error("Could not enumerate serial ports", rc));
  }
  return ports;
}

}  // namespace brantel::platform
