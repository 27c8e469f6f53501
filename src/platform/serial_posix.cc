// Serial ports on Linux: termios on a device path used as given.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>

#include "platform/context_wait.h"
#include "platform/context_wake_posix.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "platform/serial_linux.h"

namespace brantel::platform {
namespace {

constexpr char kClosed[] = "Port has been closed";
constexpr char kInvalid[] = "Invalid serial port";

// The C library's text for `err`, alone.
std::string ErrnoText(int err) {
  return ErrnoError("", err).message().substr(2);
}

Error OpenError(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ErrnoError("Serial port not found", err);
    case EBUSY:
      return ErrnoError("Serial port busy", err);
    default:
      return Error(ErrnoText(err));
  }
}

std::optional<speed_t> StandardSpeed(int64_t baud) {
  struct Rate {
    int64_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},
      {134, B134},         {150, B150},         {200, B200},
      {300, B300},         {600, B600},         {1200, B1200},
      {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) return r.speed;
  }
  return std::nullopt;
}

// Raw 8-bit-clean input and output, the character size, parity and stop
// bits of `settings`, no flow control. Returns 0 or an errno value.
int MakeLine(const LineSettings& settings, termios* tio) {
  tio->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                    IXON | IXOFF | IXANY | INPCK | IGNPAR);
  tio->c_oflag &= ~OPOST;
  tio->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio->c_cflag |= CREAD | CLOCAL;
  switch (settings.data_bits) {
    case 5:
      tio->c_cflag |= CS5;
      break;
    case 6:
      tio->c_cflag |= CS6;
      break;
    case 7:
      tio->c_cflag |= CS7;
      break;
    case 8:
      tio->c_cflag |= CS8;
      break;
    default:
      return EINVAL;
  }
  switch (settings.parity) {
    case 1:
      tio->c_cflag |= PARENB | PARODD;
      break;  // odd
    case 2:
      tio->c_cflag |= PARENB;
      break;  // even
    case 3:
      tio->c_cflag |= PARENB | CMSPAR | PARODD;
      break;  // mark
    case 4:
      tio->c_cflag |= PARENB | CMSPAR;
      break;  // space
    default:
      break;  // none
  }
  // POSIX has no one and a half stop bits: code 1 takes two, the nearest
  // setting that a receiver expecting 1.5 still reads correctly.
  if (settings.stop_bits == 1 || settings.stop_bits == 2) {
    tio->c_cflag |= CSTOPB;
  }
  // Reads are timed with poll(); read() itself never waits.
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = 0;
  return 0;
}

class PosixSerialPort : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override {
    if (fd_ >= 0) (void)Close();
  }

  Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return Fail(kClosed);
    // The bounds that Windows' COMMTIMEOUTS sets, kept here so that a
    // configuration behaves alike on both systems.
    if (timeout.count() < 0 || timeout.count() > 4294967294LL) {
      return Fail("Timeout value invalid or not supported");
    }
    timeout_ = std::min<std::chrono::milliseconds>(
        timeout, std::chrono::milliseconds(2147483646));
    return OkStatus();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(kClosed);
    if (buf.empty()) return 0;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeout_) deadline = Clock::now() + *timeout_;
    for (;;) {
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 Clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      if (ready == 0) return 0;
      if (p.revents & POLLNVAL) return Fail(ErrnoError(kClosed, EBADF));
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      const bool hung_up = (p.revents & (POLLHUP | POLLERR)) != 0;
      if (n < 0) {
        int err = errno;
        if (err == EIO || err == ENXIO || err == ENODEV) {
          return Fail(ErrnoError(kClosed, err));
        }
        if (err == EINTR) continue;
        if (err != EAGAIN) return Fail(ErrnoText(err));
      }
      // No data although poll() said so: a terminal that has been hung up
      // (an unplugged USB adapter, a pseudo-terminal whose other side
      // closed) reads as end of file.
      if (hung_up) return Fail(kClosed);
      if (deadline && Clock::now() >= *deadline) return 0;
    }
  }

  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    if (fd_ < 0) return Fail(kClosed);
    std::optional<ContextWake> wake;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(ErrnoText(errno));
      // The output queue is full (a device that does not take what is
      // sent): wait for room while the context lasts.
      if (!wake) wake.emplace(ctx);
      int ready = wake->Wait(fd_, POLLOUT);
      if (ready < 0) return Fail(ErrnoText(errno));
      if (ready == 0) return Fail(CauseText(ctx));
      if (ready & POLLNVAL) return Fail(ErrnoError(kClosed, EBADF));
    }
    return done;
  }

  Status Purge() override {
    if (fd_ < 0) return Fail(kClosed);
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(ErrnoText(errno));
    return OkStatus();
  }

  Status Drain() override {
    if (fd_ < 0) return Fail(kClosed);
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return Fail(ErrnoText(errno));
    }
    return OkStatus();
  }

  Status Close() override {
    if (fd_ < 0) return Fail(kClosed);
    int fd = fd_;
    fd_ = -1;
    // Exclusive mode outlives this descriptor while another one is open
    // on the device; give it up explicitly. The flock goes with close().
    (void)::ioctl(fd, TIOCNXCL);
    if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoText(errno));
    return OkStatus();
  }

 private:
  int fd_;
  std::optional<std::chrono::milliseconds> timeout_;  // none: wait forever
};

// Closes `fd` and returns `error`.
std::unexpected<Error> CloseAndFail(int fd, Error error) {
  ::close(fd);
  return Fail(std::move(error));
}

// Reads the integer in a sysfs attribute file.
std::optional<long> ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  long value;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// The UART type of an 8250 port through TIOCGSERIAL; PORT_UNKNOWN when the
// device cannot be asked.
int UartTypeOf(const std::string& dev_path) {
  int fd = ::open(dev_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PORT_UNKNOWN;
  serial_struct info{};
  int type = ::ioctl(fd, TIOCGSERIAL, &info) == 0 ? info.type : PORT_UNKNOWN;
  ::close(fd);
  return type;
}

std::string LinkTargetName(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

Result<std::unique_ptr<SerialPort>> OpenSerialPort(
    std::string_view name, const LineSettings& settings) {
  std::string path(name);
  // open() would read the name only up to a NUL.
  if (path.find('\0') != std::string::npos) return Fail(OpenError(ENOENT));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OpenError(errno));

  // TIOCEXCL keeps other programs out, but not root: the open above
  // succeeds for root even then. So root looks for a holder's exclusive
  // mode and for its flock, the lock that programs of this kind take.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    return CloseAndFail(fd, ErrnoError("Serial port busy", EBUSY));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return CloseAndFail(fd, ErrnoError("Serial port busy", EBUSY));
    }
    return CloseAndFail(fd, Error(ErrnoText(err)));
  }

  // The descriptor stays non-blocking: reads and writes wait in poll().

  termios tio;
  if (::tcgetattr(fd, &tio) != 0) {
    return CloseAndFail(fd, ErrnoError(kInvalid, errno));
  }
  if (int err = MakeLine(settings, &tio); err != 0) {
    return CloseAndFail(fd, ErrnoError(kInvalid, err));
  }
  std::optional<speed_t> speed = StandardSpeed(settings.baud);
  if (!speed && (settings.baud <= 0 || settings.baud > UINT32_MAX)) {
    return CloseAndFail(fd, ErrnoError(kInvalid, EINVAL));
  }
  // Any rate first, so tcsetattr() sees valid speed bits; a rate without a
  // constant is set next.
  ::cfsetispeed(&tio, speed.value_or(B9600));
  ::cfsetospeed(&tio, speed.value_or(B9600));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return CloseAndFail(fd, ErrnoError(kInvalid, errno));
  }
  if (!speed) {
    if (int err = SetArbitraryBaud(fd, static_cast<uint32_t>(settings.baud));
        err != 0) {
      return CloseAndFail(fd, ErrnoError(kInvalid, err));
    }
  }

  // Raise DTR and RTS. A device without modem lines (a pseudo-terminal)
  // refuses the request, and that is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY &&
      errno != EINVAL) {
    return CloseAndFail(fd, ErrnoError(kInvalid, errno));
  }
  // Last, so that a refused setting leaves no exclusive mode behind.
  (void)::ioctl(fd, TIOCEXCL);
  return std::make_unique<PosixSerialPort>(fd);
}

Result<std::vector<std::string>> ListSerialPortsIn(const std::string& class_dir,
                                                   const std::string& dev_dir) {
  DIR* dir = ::opendir(class_dir.c_str());
  if (dir == nullptr) {
    return Fail(ErrnoError("Could not enumerate serial ports", errno));
  }
  std::vector<std::string> ports;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry_dir = class_dir + "/" + name;
    const std::string device = entry_dir + "/device";
    struct stat st;
    // Virtual terminals, consoles and pseudo-terminals have no device.
    if (::stat(device.c_str(), &st) != 0) continue;
    const std::string dev_path = dev_dir + "/" + name;
    if (::stat(dev_path.c_str(), &st) != 0) continue;
    // A serial-core port has a "type" attribute, PORT_UNKNOWN when no UART
    // answered at its address: the 8250 driver registers such placeholder
    // ports (ttyS1..ttyS3 on most PCs). Kernels without the attribute are
    // asked through TIOCGSERIAL.
    if (std::optional<long> type = ReadAttribute(entry_dir + "/type")) {
      if (*type == PORT_UNKNOWN) continue;
    } else if (LinkTargetName(device + "/driver") == "serial8250" &&
               UartTypeOf(dev_path) == PORT_UNKNOWN) {
      continue;
    }
    ports.push_back(dev_path);
  }
  ::closedir(dir);
  std::sort(ports.begin(), ports.end());
  return ports;
}

Result<std::vector<std::string>> ListSerialPorts() {
  return ListSerialPortsIn("/sys/class/tty", "/dev");
}

}  // namespace brantel::platform
