#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "platform/stdio.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// One ReadFile or WriteFile moves at most this much.
constexpr size_t kMaxChunk = 1u << 30;

class HandleReader : public ByteReader {
 public:
  HandleReader(DWORD which, const char* name) : which_(which), name_(name) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxChunk));
    if (!ReadFile(GetStdHandle(which_), buf.data(), want, &n, nullptr)) {
      DWORD err = GetLastError();
      // The writer closed its end of the pipe: the input has ended.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
      return Fail(Win32Error(std::string("read ") + name_, err));
    }
    return static_cast<size_t>(n);
  }

 private:
  DWORD which_;
  const char* name_;
};

class HandleWriter : public ByteWriter {
 public:
  HandleWriter(DWORD which, const char* name) : which_(which), name_(name) {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (data.empty()) return 0;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    if (!WriteFile(GetStdHandle(which_), data.data(), want, &n, nullptr)) {
      return Fail(Win32Error(std::string("write ") + name_, GetLastError()));
    }
    return static_cast<size_t>(n);
  }

 private:
  DWORD which_;
  const char* name_;
};

// How often a pipe on standard input is looked at for its end.
constexpr DWORD kHangupPollMillis = 50;

class PeekHangupWatch : public HangupWatch {
 public:
  PeekHangupWatch(HANDLE stop, std::function<void()> on_hangup) : stop_(stop) {
    thread_ = std::thread([this, on_hangup = std::move(on_hangup)] {
      if (WaitForHangup()) on_hangup();
    });
  }

  ~PeekHangupWatch() override {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
  }

 private:
  // True once the pipe on standard input has lost its writer; false when
  // told to stop, or when standard input is no pipe.
  bool WaitForHangup() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        GetFileType(in) != FILE_TYPE_PIPE) {
      return false;
    }
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE;
      }
      if (WaitForSingleObject(stop_, kHangupPollMillis) != WAIT_TIMEOUT) {
        return false;
      }
    }
  }

  HANDLE stop_;
  std::thread thread_;
};

}  // namespace

void FillClosedStdio() {
  const DWORD kStreams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                            STD_ERROR_HANDLE};
  for (DWORD which : kStreams) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) {
      SetStdHandle(which, null_device);
    }
  }
}

void SetBinaryStdio() {
  // The C runtime gives a stream it found no handle for a negative number.
  if (_fileno(stdin) >= 0) _setmode(_fileno(stdin), _O_BINARY);
  if (_fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
}

ByteReader& StdinReader() {
  static HandleReader* reader =
      new HandleReader(STD_INPUT_HANDLE, "/dev/stdin");
  return *reader;
}

ByteWriter& StdoutWriter() {
  static HandleWriter* writer =
      new HandleWriter(STD_OUTPUT_HANDLE, "/dev/stdout");
  return *writer;
}

ByteWriter& StderrWriter() {
  static HandleWriter* writer =
      new HandleWriter(STD_ERROR_HANDLE, "/dev/stderr");
  return *writer;
}

std::unique_ptr<HangupWatch> WatchStdinHangup(std::function<void()> on_hangup) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return nullptr;
  return std::make_unique<PeekHangupWatch>(stop, std::move(on_hangup));
}

}  // namespace brantel::platform
