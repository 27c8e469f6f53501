/*
 * Runs a serial port against pseudo-terminals and the port listing against a made-up directory
 * tree, comparing data, exact error texts and elapsed times. A port test creates a PtyPair, opens
 * the slave by its path, then calls the port while acting as the device on the master side. The
 * pair is declared before the port, so the port is destroyed first. The pair also keeps its own
 * slave descriptor, through which terminal settings can be read back. Listing tests fill a
 * FakeSysfs and pass its two directories to ListSerialPortsIn, apart from one with a missing
 * folder and one on the real system.
 */
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/io.h"
#include "gtest/gtest.h"
#include "platform/serial.h"
#include "platform/serial_linux.h"
#include "testing/temp_dir.h"

namespace brantel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A pseudo-terminal pair: the test plays the scale on the master side, the
// port under test opens the slave by its path.
class PtyPair {
 public:
  PtyPair() {
    char name[256];
    // On failure path_ stays empty, and the destructor skips descriptors that are still -1.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    // Raw mode turns off echo, line buffering and CR/LF translation, so the pair itself does not
    // alter the bytes under test.
    termios tio;
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }

  // Hangs up the line, as when a device vanishes. The reset to -1 lets the destructor call this
  // again without closing a descriptor number that has since been reused.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // A short write counts as a failure. ASSERT_EQ leaves only this function, so the calling test
  // still runs on.
  void Send(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // What the port wrote, waiting up to a second for `n` bytes.
  std::string Receive(size_t n) {
    // May hold fewer than `n` bytes at the deadline, or more, since one read takes up to 64.
    // Callers compare the whole string, so either shows up.
    std::string got;
    auto end = steady_clock::now() + std::chrono::seconds(1);
    while (got.size() < n && steady_clock::now() < end) {
      char buf[64];
      // Non-blocking only around the read: a blocking one could sit past the deadline if the port
      // wrote too little. The old flags come back afterwards, so Send still blocks.
      int flags = ::fcntl(master_, F_GETFL);
      ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
      ssize_t r = ::read(master_, buf, sizeof buf);
      ::fcntl(master_, F_SETFL, flags);
      // Zero and errors, including EAGAIN, all count as nothing yet; the loop pauses 1 ms and
      // tries again until the deadline.
      if (r > 0)
        got.append(buf, static_cast<size_t>(r));
      else
        ::usleep(1000);
    }
    return got;
  }

  const std::string& path() const { return path_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  // Open for the pair's whole life, so that master reads do not fail with EIO while no port has
  // the slave open.
  int slave_ = -1;
  std::string path_;
};

// Records a non-fatal failure and returns null, so callers must check the pointer before using it.
// The streamed port.error() is evaluated only when the expectation fails, which is when an error
// exists.
std::unique_ptr<SerialPort> OpenOrDie(const std::string& path,
                                      LineSettings settings = {}) {
  auto port = OpenSerialPort(path, settings);
  EXPECT_TRUE(port.has_value()) << port.error().message();
  return port ? std::move(*port) : nullptr;
}

// Makes a single Read and folds both outcomes into one string: an empty result means no bytes
// came, and a failure starts with "error: ".
std::string ReadText(SerialPort& port) {
  uint8_t buf[100];
  auto n = port.Read(buf);
  if (!n) return "error: " + n.error().message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(SerialPortPosix, ReadWaitsForTheTimeoutThenReturnsWhatArrived) {
  PtyPair pty;
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetReadTimeout(milliseconds(150)));

  auto start = steady_clock::now();
  EXPECT_EQ(ReadText(*port), "");
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(145));
  EXPECT_LT(waited, milliseconds(1000));

  pty.Send("ST,GS,+001234kg\r\n");
  start = steady_clock::now();
  EXPECT_EQ(ReadText(*port), "ST,GS,+001234kg\r\n");
  // 100 ms is below the 150 ms timeout, so this shows that Read returns when data is there and
  // does not sit out the full wait.
  EXPECT_LT(steady_clock::now() - start, milliseconds(100));

  // Bytes pass unchanged both ways: raw mode, no CR/LF translation.
  ASSERT_TRUE(port->Write(AsBytes(std::string_view("W\r\n\x11\x00", 5)),
                          *Context::New()));
  // The explicit length keeps the trailing NUL, where a plain literal would end the string after
  // four bytes.
  EXPECT_EQ(pty.Receive(5), std::string("W\r\n\x11\x00", 5));
  EXPECT_TRUE(port->Drain());
}

TEST(SerialPortPosix, PurgeDropsUnreadInput) {
  PtyPair pty;
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetReadTimeout(milliseconds(100)));
  // The pause after sending lets the bytes reach the slave's input queue. Any that arrived after
  // Purge would survive it and spoil the empty read below.
  pty.Send("stale");
  ::usleep(20000);
  ASSERT_TRUE(port->Purge());
  EXPECT_EQ(ReadText(*port), "");
  pty.Send("fresh");
  EXPECT_EQ(ReadText(*port), "fresh");
}

TEST(SerialPortPosix, ReadFailsWhenTheDeviceHasGone) {
  PtyPair pty;
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  // Far above the 500 ms limit checked below, so a pass means the hangup ended the read, not the
  // timeout.
  ASSERT_TRUE(port->SetReadTimeout(milliseconds(2000)));
  pty.CloseMaster();
  auto start = steady_clock::now();
  EXPECT_EQ(ReadText(*port), "error: Port has been closed");
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

TEST(SerialPortPosix, ClosedPortRefusesEverything) {
  PtyPair pty;
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->Close());
  EXPECT_EQ(ReadText(*port), "error: Port has been closed");
  // The context is new and still running, so the error can only come from the closed port.
  EXPECT_EQ(port->Write(AsBytes("x"), *Context::New()).error().message(),
            "Port has been closed");
  EXPECT_EQ(port->Purge().error().message(), "Port has been closed");
  EXPECT_EQ(port->Close().error().message(), "Port has been closed");
}

TEST(SerialPortPosix, WriteEndsWithTheContext) {
  PtyPair pty;  // whose master side never reads
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  // 1 MiB is far more than a pseudo-terminal buffers, so with nobody reading the write has to
  // stall.
  std::string big(1 << 20, 'W');
  auto root = Context::New();
  auto ctx =
      root->WithTimeout(milliseconds(200), Error("scale process timeout"));
  auto start = steady_clock::now();
  auto written = port->Write(AsBytes(big), *ctx);
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "scale process timeout");
  EXPECT_LT(waited, milliseconds(10000));

  // What fits at once is written also after the context has ended.
  PtyPair fresh;
  // A second pair is needed because the first one's buffer is still full; `ctx` has already timed
  // out by now.
  auto other = OpenOrDie(fresh.path());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Write(AsBytes("C\r"), *ctx));
  EXPECT_EQ(fresh.Receive(2), "C\r");
}

TEST(SerialPortPosix, ReadTimeoutBounds) {
  PtyPair pty;
  auto port = OpenOrDie(pty.path());
  ASSERT_TRUE(port);
  // The largest accepted value is 2^32 - 2. The loop then tries one more than that, and -1, just
  // below zero.
  EXPECT_TRUE(port->SetReadTimeout(milliseconds(4294967294LL)));
  for (int64_t ms : {-1LL, 4294967295LL}) {
    SCOPED_TRACE(ms);
    auto status = port->SetReadTimeout(milliseconds(ms));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Timeout value invalid or not supported");
  }
}

TEST(SerialPortPosix, OpenFailures) {
  PtyPair pty;
  std::string file = ::testing::TempDir() + "/brantel-not-a-tty";
  // A regular file opens normally but rejects terminal requests with ENOTTY, whose text the second
  // case expects.
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    LineSettings settings;
    std::string want;
  };
  // The bad settings lie just outside what is allowed: 4 and 9 around the 5 to 8 data bits, and
  // baud 0. 1 << 33 needs more than 32 bits and would become 0 if cut to them, so the range check
  // must come before any narrowing.
  const Case cases[] = {
      {"/dev/brantel-no-such-port",
       {},
       "Serial port not found: No such file or directory"},
      {file, {}, "Invalid serial port: Inappropriate ioctl for device"},
      {pty.path(), {.baud = 0}, "Invalid serial port: Invalid argument"},
      {pty.path(),
       {.baud = 1LL << 33},
       "Invalid serial port: Invalid argument"},
      {pty.path(), {.data_bits = 9}, "Invalid serial port: Invalid argument"},
      {pty.path(), {.data_bits = 4}, "Invalid serial port: Invalid argument"},
      // The system would open the device named before the NUL.
      {pty.path() + std::string("\0/x", 3),
       {},
       "Serial port not found: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " baud " + std::to_string(c.settings.baud));
    auto port = OpenSerialPort(c.path, c.settings);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), c.want);
  }
  // A refused setting leaves the device free for the next opening.
  EXPECT_TRUE(OpenOrDie(pty.path()));
  std::filesystem::remove(file);
}

TEST(SerialPortPosix, PortHeldElsewhereIsBusyUntilReleased) {
  PtyPair pty;
  const std::string busy = "Serial port busy: Device or resource busy";
  {
    auto first = OpenOrDie(pty.path());
    ASSERT_TRUE(first);
    auto second = OpenSerialPort(pty.path(), {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy);
    ASSERT_TRUE(first->Close());
  }
  // The returned port is destroyed at the end of this statement and must free the device then, or
  // the opening in the loop below would meet two holders.
  EXPECT_TRUE(OpenOrDie(pty.path()));

  // Another program's flock alone, or its exclusive mode alone.
  for (bool use_flock : {true, false}) {
    SCOPED_TRACE(use_flock ? "flock" : "TIOCEXCL");
    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The two locks work differently: flock is advisory and does not stop an open, while TIOCEXCL
    // makes the kernel refuse further opens with EBUSY, except to a process with CAP_SYS_ADMIN.
    // Both must give the same message.
    if (use_flock) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    } else {
      ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    }
    auto port = OpenSerialPort(pty.path(), {});
    ASSERT_FALSE(port);
    // Exclusive mode belongs to the terminal, not to `fd`, and the pair still holds a slave open.
    // Closing `fd` alone would leave the mode set, so it is cleared first.
    EXPECT_EQ(port.error().message(), busy);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
}

TEST(SerialPortPosix, LineSettings) {
  // 12345 has no B constant of its own, so the speed field holds this marker instead. The test
  // checks the marker, not the actual rate.
  constexpr speed_t kOther = 0010000;  // BOTHER of <asm/termbits.h>
  struct Case {
    LineSettings settings;
    speed_t want_speed;
    tcflag_t want_stop;
  };
  const Case cases[] = {
      {{.baud = 9600}, B9600, 0},
      {{.baud = 115200, .stop_bits = 2}, B115200, CSTOPB},
      {{.baud = 12345, .stop_bits = 1}, kOther, CSTOPB},  // 1.5 -> two
      {{.baud = 300, .stop_bits = 7}, B300, 0},           // unknown -> one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.baud);
    PtyPair pty;
    auto port = OpenOrDie(pty.path(), c.settings);
    ASSERT_TRUE(port);
    termios tio;
    // Settings belong to the terminal, so the pair's own slave descriptor sees what the port
    // applied through another one.
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), c.want_speed);
    EXPECT_EQ(tio.c_cflag & CSTOPB, c.want_stop);
    // ICANON would hold input back until a line ends, ICRNL would turn CR into NL, IXON would take
    // 0x11 and 0x13 as flow control, and OPOST could rewrite output.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  }
}

// A fake /sys/class/tty and /dev.
class FakeSysfs {
 public:
  FakeSysfs() : root_(dir_.path()) {
    std::filesystem::create_directories(root_ + "/class");
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/devices/drivers/serial8250");
    std::filesystem::create_directories(root_ + "/devices/drivers/usb");
  }

  // A terminal entry; `driver` empty for none, `type` -1 for no attribute.
  void Add(const std::string& name, bool device, const std::string& driver,
           int type, bool dev_node) {
    std::string entry = root_ + "/class/" + name;
    std::filesystem::create_directories(entry);
    if (device) {
      std::string dir = root_ + "/devices/" + name;
      std::filesystem::create_directories(dir);
      std::filesystem::create_directory_symlink(dir, entry + "/device");
      // The last part of the link's target carries the driver name. The target need not exist: the
      // constructor makes no folder for "port", so that link dangles.
      if (!driver.empty()) {
        std::filesystem::create_directory_symlink(
            root_ + "/devices/drivers/" + driver, dir + "/driver");
      }
    }
    if (type >= 0) std::ofstream(entry + "/type") << type << "\n";
    // An empty regular file plays the device node.
    if (dev_node) std::ofstream(root_ + "/dev/" + name);
  }

  std::string class_dir() const { return root_ + "/class"; }
  std::string dev_dir() const { return root_ + "/dev"; }

 private:
  // Must be declared before root_, which is initialised from its path.
  testing::TempDir dir_{"brantel-sysfs"};
  std::string root_;
};

TEST(ListSerialPorts, KeepsTerminalsWithARealDevice) {
  FakeSysfs fs;
  fs.Add("ttyUSB1", true, "usb", -1, true);
  fs.Add("ttyUSB0", true, "usb", -1, true);
  fs.Add("ttyACM0", true, "usb", -1, true);
  fs.Add("tty1", false, "", -1, true);  // virtual terminal
  fs.Add("console", false, "", -1, true);
  fs.Add("ttyS0", true, "serial8250", 4, true);  // a 16550A answered
  fs.Add("ttyS1", true, "serial8250", 0, true);  // placeholder, no UART
  fs.Add("ttyS2", true, "port", 0, true);        // newer kernels' layout
  fs.Add("ttyAMA0", true, "port", 83, true);
  fs.Add("ttyS3", true, "serial8250", -1, true);  // no attribute, no UART
  fs.Add("ttyUSB9", true, "usb", -1, false);      // no /dev node
  auto ports = ListSerialPortsIn(fs.class_dir(), fs.dev_dir());
  ASSERT_TRUE(ports) << ports.error().message();
  const std::string dev = fs.dev_dir() + "/";
  // Five of the eleven entries remain, sorted by path although ttyUSB1 was added before ttyUSB0. A
  // missing type rules out ttyS3 on serial8250 but not the usb entries, and type 0 rules out ttyS2
  // while 83 keeps ttyAMA0, both on "port".
  EXPECT_EQ(*ports, (std::vector<std::string>{dev + "ttyACM0", dev + "ttyAMA0",
                                              dev + "ttyS0", dev + "ttyUSB0",
                                              dev + "ttyUSB1"}));
}

TEST(ListSerialPorts, MissingClassFolderFails) {
  // An unreadable class folder must be an error, not an empty list that would look like a machine
  // without ports.
  auto ports = ListSerialPortsIn("/nonexistent/class/tty", "/dev");
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message(),
            "Could not enumerate serial ports: No such file or directory");
}

TEST(ListSerialPorts, RealSystemGivesSortedDevicePaths) {
  // The machine may have no serial ports; an empty list passes both checks.
  auto ports = ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_TRUE(std::is_sorted(ports->begin(), ports->end()));
  for (const std::string& p : *ports) EXPECT_EQ(p.rfind("/dev/", 0), 0u) << p;
}

}  // namespace
}  // namespace brantel::platform
