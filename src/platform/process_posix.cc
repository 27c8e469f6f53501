#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace brantel::platform {
namespace {

// The size asked for the pipe to a child's standard input: the most that
// Linux grants without privilege by default (/proc/sys/fs/pipe-max-size).
constexpr int kInputPipeSize = 1 << 20;

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string SignalName(int sig) {
  const char* name = strsignal(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

// The children of the calling process (its adopted ones included), listed
// by the kernel in /proc/self/task/<tid>/children: `fn` is called with each
// process id. Only async-signal-safe calls, for the guardian. Returns false
// when the list cannot be read.
template <typename Fn>
bool ForEachChild(Fn fn) {
  char path[64] = "/proc/self/task/";
  size_t len = strlen(path);
  char digits[16];
  size_t n = 0;
  for (pid_t v = getpid(); v > 0 || n == 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  while (n > 0) path[len++] = digits[--n];
  memcpy(path + len, "/children", sizeof "/children");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  pid_t pid = 0;
  bool in_number = false;
  while (true) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        fn(pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) fn(pid);
  close(fd);
  return true;
}

// The child's end as the guardian reports it through the status pipe: the
// si_code and si_status of its waitid record.
struct ExitReport {
  int code;
  int status;
};

class PosixChild : public ChildProcess {
 public:
  PosixChild(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  ~PosixChild() override {
    if (started_ && !waited_) {
      Kill();
      (void)Wait();
    }
    // What the child left behind ends with the guardian.
    EndGuardian();
    (void)collector_.Finish();
    CloseFd(&stdin_read_);
    CloseFd(&stdin_write_);
    CloseFd(&stderr_read_);
    CloseFd(&stderr_write_);
    CloseFd(&status_);
  }

  Status OpenInput() override {
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      close(in[0]);
      close(in[1]);
      return Fail(ErrnoError("pipe", e));
    }
    // A large document goes through this pipe: at the default 64 KiB each
    // piece costs both processes a wake-up, which on a busy machine means
    // waiting for the scheduler each time. The kernel may refuse (a user
    // over its pipe quota); the default size then does.
    (void)fcntl(in[1], F_SETPIPE_SZ, kInputPipeSize);
    stdin_read_ = in[0];
    stdin_write_ = in[1];
    stderr_read_ = err[0];
    stderr_write_ = err[1];
    return OkStatus();
  }

  Status Start(Context& ctx) override {
    if (auto cause = ctx.Cause()) return Fail(*cause);
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (std::string& a : args_) {
      if (a.find('\0') != std::string::npos) {
        return Fail("start " + program_ + ": argument holds a NUL byte");
      }
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Everything the guardian and the child need is made before the fork:
    // after it, only async-signal-safe calls.
    int null_out = -1, report[2] = {-1, -1}, status[2] = {-1, -1},
        lifeline[2] = {-1, -1};
    auto close_all = [&] {
      for (int* fd : {&null_out, &report[0], &report[1], &status[0], &status[1],
                      &lifeline[0], &lifeline[1]}) {
        CloseFd(fd);
      }
    };
    // The lifeline is a socket so that a message on it never raises
    // SIGPIPE here, even after the guardian has gone.
    if ((null_out = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0 ||
        pipe2(report, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) {
      int e = errno;
      close_all();
      return Fail(ErrnoError("start " + program_, e));
    }
    GuardianSetup setup = {.lifeline = lifeline[0],
                           .status_fd = status[1],
                           .child = {.stdin_fd = stdin_read_,
                                     .stdout_fd = null_out,
                                     .stderr_fd = stderr_write_,
                                     .report_fd = report[1],
                                     .program = program_.c_str(),
                                     .argv = argv.data()}};

    // No signal handler of this process may run in a forked copy.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t guardian = fork();
    if (guardian == 0) RunGuardian(setup);
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    CloseFd(&null_out);
    CloseFd(&report[1]);
    CloseFd(&status[1]);
    CloseFd(&lifeline[0]);
    if (guardian < 0) {
      close_all();
      return Fail(ErrnoError("start " + program_, fork_error));
    }
    guardian_ = guardian;
    lifeline_ = std::exchange(lifeline[1], -1);
    status_ = std::exchange(status[0], -1);

    // The report pipe closes on exec; before that, a failed fork or exec
    // sends its errno through it.
    int exec_error = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    CloseFd(&report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      EndGuardian();
      CloseFd(&status_);
      return Fail(ErrnoError("start " + program_, exec_error));
    }
    started_ = true;
    CloseFd(&stdin_read_);
    CloseFd(&stderr_write_);
    collector_.Start([fd = std::exchange(stderr_read_, -1)](
                         CollectedOutput& out) { Collect(fd, out); });
    ctx_ = ctx.shared_from_this();
    on_done_ = ctx_->OnDone([this] { Kill(); });
    return OkStatus();
  }

  Status Write(std::span<const char> data) override {
    // A child that has gone makes the write fail with EPIPE; the SIGPIPE
    // that comes with it is held back on this thread and then discarded,
    // whatever this process does with SIGPIPE otherwise.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int err = 0;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(stdin_write_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
      struct timespec zero = {};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) return Fail(ErrnoError("write", err));
    return OkStatus();
  }

  Status CloseInput() override {
    int fd = std::exchange(stdin_write_, -1);
    if (fd >= 0 && close(fd) != 0) return Fail(ErrnoError("close", errno));
    return OkStatus();
  }

  Status Wait() override {
    // The guardian reports the child's end as soon as it has exited.
    ExitReport report = {};
    size_t got = 0;
    int read_error = 0;
    while (got < sizeof report) {
      ssize_t n = read(status_, reinterpret_cast<char*>(&report) + got,
                       sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    waited_ = true;
    if (ctx_) ctx_->RemoveOnDone(on_done_);
    CloseFd(&stdin_write_);
    error_output_ = collector_.Finish();
    if (read_error != 0) return Fail(ErrnoError("wait", read_error));
    if (got != sizeof report) return Fail("exit status unknown");
    if (report.code == CLD_EXITED) {
      if (report.status == 0) return OkStatus();
      return Fail("exit status " + std::to_string(report.status));
    }
    if (report.code == CLD_KILLED || report.code == CLD_DUMPED) {
      return Fail("signal: " + SignalName(report.status));
    }
    return Fail("exit status unknown");
  }

  const std::string& ErrorOutput() const override { return error_output_; }

 private:
  // Asks the guardian to kill the child and everything it started.
  void Kill() {
    std::lock_guard lock(mu_);
    if (lifeline_ >= 0) {
      (void)send(lifeline_, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  // Closing the lifeline tells the guardian to kill what is left and exit.
  void EndGuardian() {
    {
      std::lock_guard lock(mu_);
      CloseFd(&lifeline_);
    }
    if (guardian_ > 0) {
      while (waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
      }
      guardian_ = -1;
    }
  }

  static void Collect(int fd, CollectedOutput& out) {
    char buf[65536];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.Append(std::string_view(buf, static_cast<size_t>(n)));
    }
    close(fd);
  }

  // What the forked child needs to become the program.
  struct ChildSetup {
    int stdin_fd, stdout_fd, stderr_fd, report_fd;
    const char* program;
    char** argv;
  };

  // What the forked guardian needs: its end of the lifeline, the writing
  // end of the status pipe, and the child's setup.
  struct GuardianSetup {
    int lifeline;
    int status_fd;
    ChildSetup child;
  };

  // In the forked child: its own process group, SIGKILL when the guardian
  // dies, the three standard streams, default signal handling, exec. A
  // failed exec writes its errno to the report pipe.
  [[noreturn]] static void RunChild(const ChildSetup& s, pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The guardian may have died before the line above took effect.
    if (getppid() != parent) _exit(127);
    dup2(s.stdin_fd, 0);
    dup2(s.stdout_fd, 1);
    dup2(s.stderr_fd, 2);
    // Every other descriptor closes on exec (the report pipe with it).
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // This process ignores SIGPIPE and blocks SIGINT for its interrupt
    // watcher: the child starts with every signal at its default action
    // and none blocked.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(s.program, s.argv, environ);
    int e = errno;
    (void)!write(s.report_fd, &e, sizeof e);
    _exit(127);
  }

  // Writes the child's end, from a waitid record, to the status pipe.
  static void Report(int status_fd, const siginfo_t& info) {
    ExitReport report = {.code = info.si_code, .status = info.si_status};
    (void)!write(status_fd, &report, sizeof report);
  }

  // In the forked guardian, the parent of the child and a subreaper: a
  // process the child's descendants leave behind, in its group or not
  // (setsid, setpgid), is adopted by the guardian rather than by init. It
  // reports the child's exit through the status pipe at once, then waits
  // for a message on the lifeline or its end (when brantel closes it or
  // ends in any way), kills the child's group and every process it has
  // adopted, and exits at the lifeline's end. Only async-signal-safe calls:
  // brantel has threads.
  [[noreturn]] static void RunGuardian(const GuardianSetup& g) {
    prctl(PR_SET_NAME, "brantel-guard");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // brantel may ignore SIGCHLD, which would reap children unseen.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) RunChild(g.child, self);
    if (child < 0) {
      int e = errno;
      (void)!write(g.child.report_fd, &e, sizeof e);
    } else {
      // Also here, so that the group exists before anything signals it.
      setpgid(child, child);
    }
    // It keeps nothing but the lifeline and the status pipe, so that no
    // pipe of brantel's or the child's is held open by it.
    int lo = g.lifeline < g.status_fd ? g.lifeline : g.status_fd;
    int hi = g.lifeline < g.status_fd ? g.status_fd : g.lifeline;
    if (lo > 0) close_range(0, lo - 1, 0);
    if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0u, 0);
    if (child > 0) Guard(g.lifeline, g.status_fd, child);
    close(g.status_fd);
    char buf[64];
    while (true) {
      ssize_t n = read(g.lifeline, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    _exit(0);
  }

  // The guardian's watch over `child`, until the lifeline speaks or ends;
  // then the end of the child's group and of every adopted process.
  static void Guard(int lifeline, int status_fd, pid_t child) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // SIGCHLD is blocked (as every signal since the fork): it is read
    // from a descriptor. Without one, the watch looks every 50 ms.
    int sig = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    bool reported = false;
    while (true) {
      struct pollfd fds[2] = {{.fd = lifeline, .events = POLLIN, .revents = 0},
                              {.fd = sig, .events = POLLIN, .revents = 0}};
      int ready = poll(fds, sig >= 0 ? 2 : 1, sig >= 0 ? -1 : 50);
      if (ready < 0 && errno != EINTR) break;
      if (sig >= 0) {
        struct signalfd_siginfo info;
        while (read(sig, &info, sizeof info) > 0) {
        }
      }
      if (!reported) {
        // Not reaped: while it is a zombie, its group's id stays ours.
        siginfo_t info = {};
        if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child) {
          Report(status_fd, info);
          reported = true;
        }
      }
      // Adopted processes that have exited are reaped as they go.
      ForEachChild([child](pid_t pid) {
        if (pid != child) waitpid(pid, nullptr, WNOHANG);
      });
      if (ready > 0 && fds[0].revents != 0) break;
    }
    if (sig >= 0) close(sig);

    kill(-child, SIGKILL);
    // Killing a process hands its children to the guardian: kill and reap
    // until none is left, for a few seconds at most (a process may be
    // beyond its reach, such as a set-user-ID program's).
    for (int round = 0; round < 3000; ++round) {
      bool listed = ForEachChild([](pid_t pid) { kill(pid, SIGKILL); });
      bool none_left = false;
      while (true) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
          none_left = errno == ECHILD;
          break;
        }
        if (info.si_pid == 0) break;
        if (info.si_pid == child && !reported) {
          Report(status_fd, info);
          reported = true;
        }
      }
      if (none_left || !listed) break;
      struct timespec pause = {.tv_sec = 0, .tv_nsec = 1000000};
      nanosleep(&pause, nullptr);
    }
  }

  std::string program_;
  std::vector<std::string> args_;
  int stdin_read_ = -1, stdin_write_ = -1;
  int stderr_read_ = -1, stderr_write_ = -1;
  int status_ = -1;
  bool started_ = false;
  bool waited_ = false;
  pid_t guardian_ = -1;
  std::mutex mu_;
  int lifeline_ = -1;  // guarded by mu_ (Kill runs on the context's thread)
  ErrorOutputCollector collector_;
  std::string error_output_;
  std::shared_ptr<Context> ctx_;
  Context::CallbackId on_done_ = 0;
};

}  // namespace

std::string_view ExecutableSuffix() { return ""; }

std::unique_ptr<ChildProcess> NewChildProcess(std::string program,
                                              std::vector<std::string> args) {
  return std::make_unique<PosixChild>(std::move(program), std::move(args));
}

}  // namespace brantel::platform
