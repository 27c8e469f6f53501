/*
 * Opens, writes and deletes files and sets up the per-user folder through Win32. OpenAppendFile
 * checks what it has opened, learns from EndsMidLine whether the old content lacks a final line
 * feed, and hands the handle to a WinAppendFile, which owns it from then on. UserStateFile makes
 * the folder and returns a path inside it, without creating the file itself. WriteWholeFile
 * replaces a file's content within one call and keeps no handle afterwards.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// One WriteFile moves at most this much.
constexpr size_t kMaxChunk = 1u << 30;

// INVALID_HANDLE_VALUE in file_ marks the closed state. Write and Close answer it with
// ERROR_INVALID_HANDLE, and the destructor then has nothing to close.
class WinAppendFile : public AppendFile {
 public:
  WinAppendFile(HANDLE file, std::string path, bool ended_mid_line)
      : file_(file), path_(std::move(path)), ended_mid_line_(ended_mid_line) {}
  ~WinAppendFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  // Makes a single WriteFile call and returns the bytes it took, which can be fewer than
  // data.size(). A 3 GiB span is cut to 1 GiB, and the caller has to pass the remainder again. The
  // cut also makes the size fit a DWORD.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (file_ == INVALID_HANDLE_VALUE) {
      return Fail(Win32Error("write " + path_, ERROR_INVALID_HANDLE));
    }
    if (data.empty()) return 0;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    if (!WriteFile(file_, data.data(), want, &n, nullptr)) {
      return Fail(Win32Error("write " + path_, GetLastError()));
    }
    return static_cast<size_t>(n);
  }

  bool EndedMidLine() const override { return ended_mid_line_; }

  Status Close() override {
    if (file_ == INVALID_HANDLE_VALUE) {
      return Fail(Win32Error("close " + path_, ERROR_INVALID_HANDLE));
    }
    HANDLE file = file_;
    // Cleared before the close is tried, so that the destructor does not close the handle a second
    // time even when CloseHandle fails.
    file_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file)) {
      return Fail(Win32Error("close " + path_, GetLastError()));
    }
    return OkStatus();
  }

 private:
  HANDLE file_;
  std::string path_;
  // Set at opening; writes through this object do not update it.
  bool ended_mid_line_;
};

// Whether the file `name`, which `appended` describes, ends with a byte
// other than a line feed. Its last byte is read through a handle of its
// own (the appending one cannot read), used only if it is the same file.
bool EndsMidLine(const std::wstring& name,
                 const BY_HANDLE_FILE_INFORMATION& appended) {
  // An empty file, such as one that OPEN_ALWAYS has just created, has no unfinished line.
  if (appended.nFileSizeHigh == 0 && appended.nFileSizeLow == 0) return false;
  // Sharing has to include writing, because the appending handle is still open; without it this
  // open would fail with a sharing violation.
  HANDLE file = CreateFileW(
      name.c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Starting from a line feed makes a failed query, a different file or a failed read all answer
  // false.
  char last = '\n';
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER size;
  // Volume serial number and file index together identify the file. The size is taken anew from
  // this handle, since the file may have grown after `appended` was filled.
  if (GetFileInformationByHandle(file, &info) &&
      info.dwVolumeSerialNumber == appended.dwVolumeSerialNumber &&
      info.nFileIndexHigh == appended.nFileIndexHigh &&
      info.nFileIndexLow == appended.nFileIndexLow &&
      GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    // The OVERLAPPED only carries the offset; the read is still synchronous. For a file of 4 GiB
    // plus one byte the last offset is 2^32, so Offset is 0 and OffsetHigh is 1.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    DWORD n = 0;
    if (!ReadFile(file, &last, 1, &n, &at) || n != 1) last = '\n';
  }
  CloseHandle(file);
  return last != '\n';
}

// Accepts "C:\x", "C:/x" and "\\server\share". Refuses "C:x", which depends on the drive's current
// directory, and "\x", which depends on the current drive.
bool IsAbsolute(std::wstring_view path) {
  bool drive = path.size() >= 3 && path[1] == L':' &&
               (path[2] == L'\\' || path[2] == L'/');
  bool unc = path.starts_with(L"\\\\");
  return drive || unc;
}

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(std::string_view path) {
  std::string name(path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target,
  // so that it can be refused below.
  HANDLE file = CreateFileW(
      ToWide(name).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Win32Error("open " + name, GetLastError()));
  }
  // Names of devices and pipes can be opened too, and are turned away here.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return Fail("open " + name + ": not a regular file");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    // Saved first, because CloseHandle may overwrite the last error.
    DWORD err = GetLastError();
    CloseHandle(file);
    return Fail(Win32Error("open " + name, err));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(file);
    return Fail("open " + name + ": is a symbolic link");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return Fail("open " + name + ": not a regular file");
  }
  // Asked before the object exists, so the answer describes the content found at opening and not
  // anything written through it.
  bool ended_mid_line = EndsMidLine(ToWide(name), info);
  return std::make_unique<WinAppendFile>(file, std::move(name), ended_mid_line);
}

Result<std::string> UserStateFile(std::string_view name) {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH + 1);
  // On success n leaves out the terminating null, so it is at most MAX_PATH. A larger n is the
  // size the buffer would have needed, and buf then holds no usable value; 0 means unset or empty.
  if (n == 0 || n > MAX_PATH || !IsAbsolute(std::wstring_view(buf, n))) {
    return Fail("no per-user folder: %LOCALAPPDATA% is not an absolute path");
  }
  std::wstring base(buf, n);
  // Drops trailing separators so that the join below adds just one, but stops at three characters
  // to keep a root such as "C:\" whole.
  while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/')) {
    base.pop_back();
  }
  std::wstring folder = base + L"\\Brantel";
  std::string folder_text = FromWide(folder);
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      return Fail(Win32Error("create folder " + folder_text, err));
    }
  }
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(Win32Error("folder " + folder_text, GetLastError()));
  }
  // GetFileAttributesW describes a link itself, not its target. A link to a folder carries the
  // directory attribute as well, so this test has to come before the next one.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("folder " + folder_text + ": is a symbolic link");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail("folder " + folder_text + ": not a folder");
  }
  return folder_text + "\\" + std::string(name);
}

// Of `mode` only the owner's write bit counts: 0644 gives a normal file, 0444 a read-only one. The
// read-only attribute does not hinder this handle, which gets its write access at creation. An
// existing file is emptied by CREATE_ALWAYS.
Status WriteWholeFile(std::string_view path, std::string_view data, int mode) {
  std::string name(path);
  DWORD attributes =
      (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  std::wstring wide = ToWide(name);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Win32Error("open " + name, GetLastError()));
  }
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    if (!WriteFile(file, data.data(), want, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(file);
      return Fail(Win32Error("write " + name, err));
    }
    data.remove_prefix(n);
  }
  if (!CloseHandle(file)) {
    return Fail(Win32Error("close " + name, GetLastError()));
  }
  return OkStatus();
}

// A missing file or parent folder is still returned as a failure; a caller that does not mind it
// looks at `not_found`, which may be null.
Status RemoveFile(std::string_view path, bool* not_found) {
  if (not_found != nullptr) *not_found = false;
  std::string name(path);
  if (!DeleteFileW(ToWide(name).c_str())) {
    DWORD err = GetLastError();
    if (not_found != nullptr) {
      *not_found = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    }
    return Fail(Win32Error("remove " + name, err));
  }
  return OkStatus();
}

}  // namespace brantel::platform
