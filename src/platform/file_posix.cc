#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/os_error.h"

namespace brantel::platform {
namespace {

class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path, bool ended_mid_line)
      : fd_(fd), path_(std::move(path)), ended_mid_line_(ended_mid_line) {}
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Fail(ErrnoError("write " + path_, EBADF));
    if (data.empty()) return 0;
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("write " + path_, errno));
    }
  }

  bool EndedMidLine() const override { return ended_mid_line_; }

  Status Close() override {
    if (fd_ < 0) return Fail(ErrnoError("close " + path_, EBADF));
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close, whatever it returns.
    if (::close(fd) != 0 && errno != EINTR) {
      return Fail(ErrnoError("close " + path_, errno));
    }
    return OkStatus();
  }

 private:
  int fd_;
  std::string path_;
  bool ended_mid_line_;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Creates `path` and its missing parents with `mode`; an existing one is
// left as it is.
Status MakeFolders(const std::string& path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("create folder " + part, errno));
    }
  }
  return OkStatus();
}

}  // namespace

namespace {

// Whether the file `name`, which `appended` describes, ends with a byte
// other than a line feed. Its last byte is read through a descriptor of its
// own (the appending one cannot read), opened only if it is the same file.
bool EndsMidLine(const std::string& name, const struct stat& appended) {
  if (appended.st_size == 0) return false;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_dev == appended.st_dev &&
      st.st_ino == appended.st_ino && st.st_size > 0) {
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  ::close(fd);
  return last != '\n';
}

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(std::string_view path) {
  std::string name(path);
  // O_NOFOLLOW refuses a link in the last place; O_NONBLOCK keeps a FIFO
  // from blocking the open until it has a reader (fstat refuses it then).
  int fd = OpenRetrying(
      name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
      0644);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(name.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail("open " + name + ": is a symbolic link");
    }
    return Fail(ErrnoError("open " + name, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open " + name, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + name + ": not a regular file");
  }
  // O_NONBLOCK stays: Linux ignores it for a regular file's writes.
  return std::make_unique<PosixAppendFile>(fd, std::move(name),
                                           EndsMidLine(name, st));
}

Result<std::string> UserStateFile(std::string_view name) {
  // A relative XDG_STATE_HOME is ignored; a relative HOME names no folder.
  std::string base = Env("XDG_STATE_HOME");
  if (!base.starts_with('/')) {
    std::string home = Env("HOME");
    if (!home.starts_with('/')) {
      return Fail(
          "no per-user folder: neither $XDG_STATE_HOME nor $HOME is an "
          "absolute path");
    }
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  std::string folder = base + "/brantel";
  if (auto s = MakeFolders(folder, 0700); !s) return Fail(s.error());
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    return Fail(ErrnoError("folder " + folder, errno));
  }
  if (S_ISLNK(st.st_mode))
    return Fail("folder " + folder + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail("folder " + folder + ": not a folder");
  return folder + "/" + std::string(name);
}

Status WriteWholeFile(std::string_view path, std::string_view data, int mode) {
  std::string name(path);
  int fd = OpenRetrying(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open " + name, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("write " + name, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(ErrnoError("close " + name, errno));
  }
  return OkStatus();
}

Status RemoveFile(std::string_view path, bool* not_found) {
  if (not_found != nullptr) *not_found = false;
  std::string name(path);
  if (::unlink(name.c_str()) != 0) {
    int err = errno;
    if (not_found != nullptr) *not_found = err == ENOENT;
    return Fail(ErrnoError("remove " + name, err));
  }
  return OkStatus();
}

}  // namespace brantel::platform
