#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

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
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

class PosixChild : public ChildProcess {
 public:
  PosixChild(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  ~PosixChild() override {
    if (pid_ > 0 && !reaped_) {
      Kill();
      (void)Wait();
    }
    // What the child left behind in its group ends with it.
    if (pid_ > 0) kill(-pid_, SIGKILL);
    EndGuardian();
    (void)collector_.Finish();
    CloseFd(&stdin_read_);
    CloseFd(&stdin_write_);
    CloseFd(&stderr_read_);
    CloseFd(&stderr_write_);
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

    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out < 0) return Fail(ErrnoError("start " + program_, errno));
    int report[2], lifeline[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      int e = errno;
      close(null_out);
      return Fail(ErrnoError("start " + program_, e));
    }
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
      int e = errno;
      close(null_out);
      close(report[0]);
      close(report[1]);
      return Fail(ErrnoError("start " + program_, e));
    }
    ChildSetup setup = {.parent = getpid(),
                        .stdin_fd = stdin_read_,
                        .stdout_fd = null_out,
                        .stderr_fd = stderr_write_,
                        .report_fd = report[1],
                        .program = program_.c_str(),
                        .argv = argv.data()};

    // No signal handler of this process may run in a forked copy.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) RunChild(setup);
    int fork_error = errno;
    pid_t guardian = -1;
    if (pid > 0) {
      // Also here, so that the group exists before anything signals it.
      setpgid(pid, pid);
      guardian = fork();
      if (guardian == 0) RunGuardian(lifeline[0], pid);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(null_out);
    close(report[1]);
    close(lifeline[0]);
    if (pid < 0) {
      close(report[0]);
      close(lifeline[1]);
      return Fail(ErrnoError("start " + program_, fork_error));
    }
    guardian_ = guardian;
    lifeline_ = lifeline[1];

    // The report pipe closes on exec; before that, a failed exec sends its
    // errno through it.
    int exec_error = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      // The guardian first: until the child is reaped, its group's id
      // cannot be reused.
      EndGuardian();
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Fail(ErrnoError("start " + program_, exec_error));
    }
    {
      std::lock_guard lock(mu_);
      pid_ = pid;
    }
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
    // Wait without reaping first, so that a concurrent Kill never signals
    // a process id that has been reused.
    siginfo_t info;
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Fail(ErrnoError("wait", errno));
    }
    int status = 0;
    {
      std::lock_guard lock(mu_);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (ctx_) ctx_->RemoveOnDone(on_done_);
    CloseFd(&stdin_write_);
    error_output_ = collector_.Finish();
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return OkStatus();
      return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      return Fail("signal: " + SignalName(WTERMSIG(status)));
    }
    return Fail("exit status unknown");
  }

  const std::string& ErrorOutput() const override { return error_output_; }

 private:
  // Kills the child's whole group. Until the child is reaped its pid, and
  // so its group's id, cannot be reused.
  void Kill() {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !reaped_) kill(-pid_, SIGKILL);
  }

  // Closing the lifeline tells the guardian to kill the group and exit.
  void EndGuardian() {
    CloseFd(&lifeline_);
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
    pid_t parent;
    int stdin_fd, stdout_fd, stderr_fd, report_fd;
    const char* program;
    char** argv;
  };

  // In the forked child: its own process group, SIGKILL when this process
  // dies, the three standard streams, default signal handling, exec. A
  // failed exec writes its errno to the report pipe.
  [[noreturn]] static void RunChild(const ChildSetup& s) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (getppid() != s.parent) _exit(127);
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

  // In the forked guardian: waits for the end of the lifeline, whose
  // writing end only this process holds, then kills the child's group.
  // It holds no other descriptor, so it keeps no pipe of ours open.
  [[noreturn]] static void RunGuardian(int lifeline, pid_t group) {
    dup2(lifeline, 0);
    close_range(1, ~0u, 0);
    prctl(PR_SET_NAME, "brantel-guard");
    char byte;
    while (read(0, &byte, 1) < 0 && errno == EINTR) {
    }
    kill(-group, SIGKILL);
    _exit(0);
  }

  std::string program_;
  std::vector<std::string> args_;
  int stdin_read_ = -1, stdin_write_ = -1;
  int stderr_read_ = -1, stderr_write_ = -1;
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  pid_t guardian_ = -1;
  int lifeline_ = -1;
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
