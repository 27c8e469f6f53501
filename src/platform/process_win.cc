// Child processes on Windows: CreateProcessW with a command line quoted by
// WindowsCommandLine, anonymous pipes for standard input and error, NUL for
// standard output, and a job object, made before the child and holding it
// from its creation, that ends the child with this process.
#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

void CloseH(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

class WinChild : public ChildProcess {
 public:
  WinChild(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  ~WinChild() override {
    if (process_ != nullptr && !waited_) {
      Kill();
      (void)Wait();
    }
    (void)collector_.Finish();
    CloseH(&stdin_read_);
    CloseH(&stdin_write_);
    CloseH(&stderr_read_);
    CloseH(&stderr_write_);
    CloseH(&process_);
    CloseH(&job_);
  }

  Status OpenInput() override {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&stdin_read_, &stdin_write_, &inherit, 0)) {
      return Fail(Win32Error("pipe", GetLastError()));
    }
    if (!CreatePipe(&stderr_read_, &stderr_write_, &inherit, 0)) {
      return Fail(Win32Error("pipe", GetLastError()));
    }
    // Only the child's ends are inherited.
    SetHandleInformation(stdin_write_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(stderr_read_, HANDLE_FLAG_INHERIT, 0);
    return OkStatus();
  }

  Status Start(Context& ctx) override {
    if (auto cause = ctx.Cause()) return Fail(*cause);
    for (const std::string& a : args_) {
      if (a.find('\0') != std::string::npos) {
        return Fail("start " + program_ + ": argument holds a NUL byte");
      }
    }
    // The job comes first and the child is born in it, with whatever it
    // starts: however and whenever this process ends, even halfway through
    // this call, the job's handle closes and ends them all.
    if (auto s = OpenJob(); !s)
      return Fail(s.error().Wrap("start " + program_));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null_out =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_out == INVALID_HANDLE_VALUE) {
      return Fail(Win32Error("start " + program_, GetLastError()));
    }
    auto close_null_out = ScopeExit([&] { CloseHandle(null_out); });

    // Exactly the three standard handles are inherited.
    HANDLE handles[3] = {stdin_read_, null_out, stderr_write_};
    HANDLE jobs[1] = {job_};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    std::string attr_buffer(size, '\0');
    auto* attrs =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 2, 0, &size)) {
      return Fail(Win32Error("start " + program_, GetLastError()));
    }
    auto delete_attrs =
        ScopeExit([attrs] { DeleteProcThreadAttributeList(attrs); });
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, sizeof handles, nullptr, nullptr) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                   jobs, sizeof jobs, nullptr, nullptr)) {
      return Fail(Win32Error("start " + program_, GetLastError()));
    }

    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdin_read_;
    si.StartupInfo.hStdOutput = null_out;
    si.StartupInfo.hStdError = stderr_write_;
    si.lpAttributeList = attrs;

    std::wstring application = ToWide(program_);
    std::wstring command_line = ToWide(WindowsCommandLine(program_, args_));
    PROCESS_INFORMATION pi = {};
    // Suspended until it is known to be in the job: a child outside it
    // would outlive this process.
    DWORD flags =
        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr,
                        nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi)) {
      return Fail(Win32Error("start " + program_, GetLastError()));
    }
    Status placed = Placed(pi);
    if (!placed) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return Fail(placed.error().Wrap("start " + program_));
    }
    CloseHandle(pi.hThread);
    {
      std::lock_guard lock(mu_);
      process_ = pi.hProcess;
    }
    CloseH(&stdin_read_);
    CloseH(&stderr_write_);
    collector_.Start([h = std::exchange(stderr_read_, nullptr)](
                         CollectedOutput& out) { Collect(h, out); });
    ctx_ = ctx.shared_from_this();
    on_done_ = ctx_->OnDone([this] { Kill(); });
    return OkStatus();
  }

  Status Write(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk =
          static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(stdin_write_, data.data() + done, chunk, &n, nullptr)) {
        return Fail(Win32Error("write", GetLastError()));
      }
      done += n;
    }
    return OkStatus();
  }

  Status CloseInput() override {
    HANDLE h = std::exchange(stdin_write_, nullptr);
    if (h != nullptr && !CloseHandle(h)) {
      return Fail(Win32Error("close", GetLastError()));
    }
    return OkStatus();
  }

  Status Wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    {
      std::lock_guard lock(mu_);
      waited_ = true;
    }
    if (ctx_) ctx_->RemoveOnDone(on_done_);
    CloseH(&stdin_write_);
    error_output_ = collector_.Finish();
    if (code == 0) return OkStatus();
    return Fail("exit status " + std::to_string(code));
  }

  const std::string& ErrorOutput() const override { return error_output_; }

 private:
  // A job that ends its processes when its last handle closes.
  Status OpenJob() {
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_ == nullptr) return Fail(Win32Error("job", GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
      return Fail(Win32Error("job", GetLastError()));
    }
    return OkStatus();
  }

  // Checks that the suspended child is in the job, then lets it run.
  Status Placed(const PROCESS_INFORMATION& pi) {
    BOOL in_job = FALSE;
    if (!IsProcessInJob(pi.hProcess, job_, &in_job)) {
      return Fail(Win32Error("job", GetLastError()));
    }
    if (!in_job) return Fail("job: the child is in no job");
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
      return Fail(Win32Error("resume", GetLastError()));
    }
    return OkStatus();
  }

  // Ends the child and every process it started; the child alone when
  // the job cannot be ended.
  void Kill() {
    std::lock_guard lock(mu_);
    if (process_ == nullptr || waited_) return;
    if (!TerminateJobObject(job_, 1)) TerminateProcess(process_, 1);
  }

  static void Collect(HANDLE h, CollectedOutput& out) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      out.Append(std::string_view(buf, n));
    }
    CloseHandle(h);
  }

  std::string program_;
  std::vector<std::string> args_;
  HANDLE stdin_read_ = nullptr, stdin_write_ = nullptr;
  HANDLE stderr_read_ = nullptr, stderr_write_ = nullptr;
  HANDLE job_ = nullptr;
  std::mutex mu_;
  HANDLE process_ = nullptr;
  bool waited_ = false;
  ErrorOutputCollector collector_;
  std::string error_output_;
  std::shared_ptr<Context> ctx_;
  Context::CallbackId on_done_ = 0;
};

}  // namespace

std::string_view ExecutableSuffix() { return ".exe"; }

std::unique_ptr<ChildProcess> NewChildProcess(std::string program,
                                              std::vector<std::string> args) {
  return std::make_unique<WinChild>(std::move(program), std::move(args));
}

}  // namespace brantel::platform
