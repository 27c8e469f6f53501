#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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
    if (collector_.joinable()) collector_.join();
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_read_, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stderr_write_, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with every signal at its default action and none
    // blocked: this process ignores SIGPIPE and blocks SIGINT for its
    // interrupt watcher.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(),
                         environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(ErrnoError("start " + program_, rc));
    {
      std::lock_guard lock(mu_);
      pid_ = pid;
    }
    CloseFd(&stdin_read_);
    CloseFd(&stderr_write_);
    collector_ = std::thread([this] { Collect(); });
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
    if (collector_.joinable()) collector_.join();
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
  void Kill() {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }

  void Collect() {
    char buf[4096];
    while (true) {
      ssize_t n = read(stderr_read_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      error_output_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string program_;
  std::vector<std::string> args_;
  int stdin_read_ = -1, stdin_write_ = -1;
  int stderr_read_ = -1, stderr_write_ = -1;
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread collector_;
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
