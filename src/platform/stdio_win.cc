#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/stdio.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// The console's output code page before SetBinaryStdio changed it; 0 when
// it was not changed.
std::atomic<UINT> saved_output_code_page{0};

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

// What a watch shares with its thread, which may outlive it (see below).
struct WatchState {
  ~WatchState() {
    if (stop != nullptr) CloseHandle(stop);
  }
  std::mutex mu;  // held while a callback runs
  bool stopped = false;
  HANDLE stop = nullptr;  // an event: set when the watch stops
  std::function<void()> on_hangup;
  std::function<void(const Error&)> on_failure;
};

// How often the watch looks at the pipe. Where the pipe can be looked at
// (PeekNamedPipe), the thread reads only what it already holds and never
// waits inside a read, so that stopping it never has to cancel one. Where
// it cannot (Wine, when the other end is not a Windows process, answers
// ERROR_NOT_SUPPORTED), the thread waits in the read; a read that cannot
// be cancelled is then left to end with the process.
constexpr DWORD kWatchPollMs = 20;

// Drops what arrives on standard input (a second message of the browser's
// must not hide its leaving) until the pipe ends or breaks, then reports
// the end, or the failure, unless the watch has stopped by then.
DWORD WINAPI WatchStdin(void* arg) {
  std::shared_ptr<WatchState> state(
      std::move(*static_cast<std::shared_ptr<WatchState>*>(arg)));
  delete static_cast<std::shared_ptr<WatchState>*>(arg);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char dropped[4096];
  DWORD err = ERROR_SUCCESS;
  bool peek = true;
  for (;;) {
    DWORD want = sizeof dropped;
    if (peek) {
      DWORD available = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
        err = GetLastError();
        if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) {
          peek = false;
          err = ERROR_SUCCESS;
          continue;
        }
        break;
      }
      if (available == 0) {
        if (WaitForSingleObject(state->stop, kWatchPollMs) == WAIT_OBJECT_0) {
          return 0;
        }
        continue;
      }
      if (available < want) want = available;
    } else {
      std::lock_guard lock(state->mu);
      if (state->stopped) return 0;
    }
    DWORD n = 0;
    if (!ReadFile(in, dropped, want, &n, nullptr)) {
      err = GetLastError();
      break;
    }
    if (n == 0) break;  // the end of the input
  }
  std::lock_guard lock(state->mu);
  if (state->stopped) return 0;
  switch (err) {
    case ERROR_SUCCESS:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
    case ERROR_HANDLE_EOF:
      state->on_hangup();
      break;
    default:
      state->on_failure(Win32Error("watch standard input", err));
  }
  return 0;
}

class PipeHangupWatch : public HangupWatch {
 public:
  PipeHangupWatch(std::shared_ptr<WatchState> state, HANDLE thread)
      : state_(std::move(state)), thread_(thread) {}

  ~PipeHangupWatch() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
    }
    SetEvent(state_->stop);
    // A thread that looks at the pipe ends at once; one waiting in a read
    // ends when the read is cancelled, or, where the system cannot cancel
    // it, with the process, reporting nothing.
    if (WaitForSingleObject(thread_, 200) == WAIT_TIMEOUT &&
        CancelSynchronousIo(thread_)) {
      WaitForSingleObject(thread_, INFINITE);
    }
    CloseHandle(thread_);
  }

 private:
  std::shared_ptr<WatchState> state_;
  HANDLE thread_;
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
  // A console shows the bytes it is given in its output code page.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
      GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
    UINT old = GetConsoleOutputCP();
    if (old != 0 && old != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      saved_output_code_page.store(old);
    }
  }
}

void RestoreStdio() {
  UINT old = saved_output_code_page.exchange(0);
  if (old != 0) SetConsoleOutputCP(old);
}

ByteReader& StdinReader() {
  static HandleReader* reader =
      new HandleReader(STD_INPUT_HANDLE, "standard input");
  return *reader;
}

ByteWriter& StdoutWriter() {
  static HandleWriter* writer =
      new HandleWriter(STD_OUTPUT_HANDLE, "standard output");
  return *writer;
}

ByteWriter& StderrWriter() {
  static HandleWriter* writer =
      new HandleWriter(STD_ERROR_HANDLE, "standard error");
  return *writer;
}

Result<std::unique_ptr<HangupWatch>> WatchStdinHangup(
    std::function<void()> on_hangup,
    std::function<void(const Error&)> on_failure) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE ||
      GetFileType(in) != FILE_TYPE_PIPE) {
    return nullptr;
  }
  auto state = std::make_shared<WatchState>();
  state->on_hangup = std::move(on_hangup);
  state->on_failure = std::move(on_failure);
  state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->stop == nullptr) {
    return Fail(Win32Error("watch standard input", GetLastError()));
  }
  auto* arg = new std::shared_ptr<WatchState>(state);
  HANDLE thread = CreateThread(nullptr, 0, WatchStdin, arg, 0, nullptr);
  if (thread == nullptr) {
    DWORD err = GetLastError();
    delete arg;
    return Fail(Win32Error("watch standard input", err));
  }
  return std::make_unique<PipeHangupWatch>(std::move(state), thread);
}

}  // namespace brantel::platform
