/* A Windows parent for brantel.exe under Wine, built with MinGW by the
 * tests: it starts the host the way Chrome does, hands it one request and
 * then leaves, and reports what the host and the processes it started did.
 * (Wine tells a reader that its pipe's writer has gone only when that
 * writer is a Windows process.)
 *
 *   launcher.exe [options] -- PROGRAM ARGS...
 *     --via direct|cmd     PROGRAM itself, or through "cmd.exe /d /c" as
 *                          Chrome starts a host (default direct)
 *     --pipe anon|named    anonymous pipes inherited as the standard
 *                          handles, or named pipes that cmd.exe opens by
 *                          redirection, as Chrome's (default anon)
 *     --request FILE       the bytes written to the host's input
 *     --ready FILE         wait until FILE exists (the work has begun)
 *     --after MS           then wait MS milliseconds more (default 0)
 *     --end close|disconnect|kill
 *                          close the input's writing end; disconnect the
 *                          named pipe at its server end, then close it; or
 *                          terminate the started process (cmd.exe or the
 *                          host), then close the input (default close)
 *     --limit MS           how long to wait for the host's exit (10000)
 *
 * It prints one "key value" line each:
 *   exit_ms    milliseconds from the end to the host's exit; -1 when it
 *              was still running at the limit (it is then terminated)
 *   exit_code  the host's exit code
 *   reply      the number of bytes the host wrote to its output
 *   tree       the names of the host's descendants when the work had begun
 *   left       the names of the descendants of the started process still
 *              running 1 s after the host's exit (they are then terminated)
 * and exits with 0; with 2 when it could not do its part. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <tlhelp32.h>

static LARGE_INTEGER freq;

static double NowMs(void) {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart * 1000.0 / (double)freq.QuadPart;
}

static void Die(const char* what) {
  printf("error %s %lu\n", what, GetLastError());
  fflush(stdout);
  ExitProcess(2);
}

/* The processes now running that descend from `root`, which may itself
 * have ended: each one's parent is `root` or such a process. */
#define MAX_PROCS 256
typedef struct {
  DWORD pid;
  char name[MAX_PATH];
} Proc;

static int Descendants(DWORD root, Proc* out) {
  PROCESSENTRY32 all[1024];
  int n = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) Die("snapshot");
  all[0].dwSize = sizeof all[0];
  BOOL more = Process32First(snap, &all[0]);
  while (more && n < 1023) {
    ++n;
    all[n].dwSize = sizeof all[n];
    more = Process32Next(snap, &all[n]);
  }
  CloseHandle(snap);
  DWORD family[MAX_PROCS + 1] = {root};
  int members = 1, found = 0;
  int grew = 1;
  while (grew) {
    grew = 0;
    for (int i = 0; i < n; ++i) {
      int known = 0, parent = 0;
      for (int j = 0; j < members; ++j) {
        if (family[j] == all[i].th32ProcessID) known = 1;
        if (family[j] == all[i].th32ParentProcessID) parent = 1;
      }
      if (known || !parent || members > MAX_PROCS) continue;
      family[members++] = all[i].th32ProcessID;
      out[found].pid = all[i].th32ProcessID;
      strncpy(out[found].name, all[i].szExeFile, MAX_PATH - 1);
      out[found].name[MAX_PATH - 1] = 0;
      ++found;
      grew = 1;
    }
  }
  return found;
}

static void PrintNames(const char* key, const Proc* procs, int n) {
  printf("%s", key);
  for (int i = 0; i < n; ++i) printf(" %s", procs[i].name);
  printf("\n");
}

static DWORD reply_bytes;

static DWORD WINAPI Drain(LPVOID h) {
  char buf[4096];
  DWORD n;
  while (ReadFile((HANDLE)h, buf, sizeof buf, &n, NULL) && n > 0) {
    InterlockedExchangeAdd((LONG*)&reply_bytes, (LONG)n);
  }
  return 0;
}

static DWORD WINAPI Watchdog(LPVOID arg) {
  (void)arg;
  Sleep(120000);
  Die("watchdog");
  return 0;
}

int main(int argc, char** argv) {
  const char *via = "direct", *pipe_kind = "anon", *request = NULL;
  const char *ready = NULL, *end = "close";
  int after = 0, limit = 10000, first = argc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      first = i + 1;
      break;
    }
    if (i + 1 >= argc) Die("usage");
    const char* v = argv[++i];
    if (strcmp(argv[i - 1], "--via") == 0) via = v;
    else if (strcmp(argv[i - 1], "--pipe") == 0) pipe_kind = v;
    else if (strcmp(argv[i - 1], "--request") == 0) request = v;
    else if (strcmp(argv[i - 1], "--ready") == 0) ready = v;
    else if (strcmp(argv[i - 1], "--after") == 0) after = atoi(v);
    else if (strcmp(argv[i - 1], "--end") == 0) end = v;
    else if (strcmp(argv[i - 1], "--limit") == 0) limit = atoi(v);
    else Die("usage");
  }
  if (first >= argc || request == NULL) Die("usage");
  QueryPerformanceFrequency(&freq);
  CreateThread(NULL, 0, Watchdog, NULL, 0, NULL);

  static char body[1 << 20];
  FILE* f = fopen(request, "rb");
  if (f == NULL) Die("request");
  DWORD body_size = (DWORD)fread(body, 1, sizeof body, f);
  fclose(f);

  /* The host's command line, as the C runtime quotes it (the tests' words
   * hold no quotes). */
  static char line[32768];
  int named = strcmp(pipe_kind, "named") == 0;
  char in_name[128], out_name[128];
  snprintf(in_name, sizeof in_name, "\\\\.\\pipe\\brantel-test.in.%lu",
           GetCurrentProcessId());
  snprintf(out_name, sizeof out_name, "\\\\.\\pipe\\brantel-test.out.%lu",
           GetCurrentProcessId());
  if (strcmp(via, "cmd") == 0) strcat(line, "cmd.exe /d /c ");
  for (int i = first; i < argc; ++i) {
    if (i > first) strcat(line, " ");
    int quote = strchr(argv[i], ' ') != NULL;
    if (quote) strcat(line, "\"");
    strcat(line, argv[i]);
    if (quote) strcat(line, "\"");
  }
  if (named) {
    strcat(line, " < ");
    strcat(line, in_name);
    strcat(line, " > ");
    strcat(line, out_name);
  }

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE in_read = NULL, in_write, out_read, out_write = NULL;
  if (named) {
    in_write = CreateNamedPipeA(in_name, PIPE_ACCESS_OUTBOUND,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20,
                                1 << 20, 0, NULL);
    out_read = CreateNamedPipeA(out_name, PIPE_ACCESS_INBOUND,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20,
                                1 << 20, 0, NULL);
    if (in_write == INVALID_HANDLE_VALUE || out_read == INVALID_HANDLE_VALUE)
      Die("named pipe");
  } else {
    if (!CreatePipe(&in_read, &in_write, &inherit, 1 << 20) ||
        !CreatePipe(&out_read, &out_write, &inherit, 1 << 20))
      Die("pipe");
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE null_err = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, NULL);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = named ? NULL : in_read;
  si.hStdOutput = named ? NULL : out_write;
  si.hStdError = null_err;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL,
                      NULL, &si, &pi))
    Die("start");
  CloseHandle(pi.hThread);
  CloseHandle(null_err);
  if (named) {
    if (!ConnectNamedPipe(in_write, NULL) &&
        GetLastError() != ERROR_PIPE_CONNECTED)
      Die("connect in");
    if (!ConnectNamedPipe(out_read, NULL) &&
        GetLastError() != ERROR_PIPE_CONNECTED)
      Die("connect out");
  } else {
    CloseHandle(in_read);
    CloseHandle(out_write);
  }
  HANDLE drain = CreateThread(NULL, 0, Drain, out_read, 0, NULL);
  DWORD written = 0;
  if (!WriteFile(in_write, body, body_size, &written, NULL)) Die("write");

  /* The host: the started process, or the brantel.exe that cmd.exe
   * starts. */
  HANDLE host = pi.hProcess;
  Proc procs[MAX_PROCS];
  double give_up = NowMs() + 30000;
  if (strcmp(via, "cmd") == 0) {
    host = NULL;
    while (host == NULL) {
      int n = Descendants(pi.dwProcessId, procs);
      for (int i = 0; i < n && host == NULL; ++i) {
        if (_stricmp(procs[i].name, "brantel.exe") == 0) {
          host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION |
                                 PROCESS_TERMINATE,
                             FALSE, procs[i].pid);
        }
      }
      if (host == NULL) {
        if (NowMs() > give_up) Die("no host");
        Sleep(5);
      }
    }
  }
  if (ready != NULL) {
    while (GetFileAttributesA(ready) == INVALID_FILE_ATTRIBUTES) {
      if (NowMs() > give_up) Die("not ready");
      if (WaitForSingleObject(host, 10) == WAIT_OBJECT_0) Die("host ended");
    }
  }
  Sleep(after);
  int n = Descendants(GetProcessId(host), procs);
  PrintNames("tree", procs, n);

  double ended = NowMs();
  if (strcmp(end, "kill") == 0) TerminateProcess(pi.hProcess, 1);
  if (strcmp(end, "disconnect") == 0) DisconnectNamedPipe(in_write);
  CloseHandle(in_write);
  double exit_ms = -1;
  if (WaitForSingleObject(host, limit) == WAIT_OBJECT_0) {
    exit_ms = NowMs() - ended;
  } else {
    TerminateProcess(host, 1);
    WaitForSingleObject(host, 5000);
  }
  DWORD code = 0;
  GetExitCodeProcess(host, &code);
  WaitForSingleObject(pi.hProcess, 5000);
  /* The host's output ends with it (the started cmd.exe holds it too). */
  if (named) DisconnectNamedPipe(out_read);
  WaitForSingleObject(drain, 2000);

  /* What the host started ends with it; a moment is allowed for that. */
  double deadline = NowMs() + 1000;
  for (;;) {
    n = Descendants(pi.dwProcessId, procs);
    if (n == 0 || NowMs() > deadline) break;
    Sleep(10);
  }
  printf("exit_ms %.0f\nexit_code %lu\nreply %lu\n", exit_ms, code,
         reply_bytes);
  PrintNames("left", procs, n);
  fflush(stdout);
  for (int i = 0; i < n; ++i) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, procs[i].pid);
    if (p != NULL) TerminateProcess(p, 1);
  }
  return 0;
}
