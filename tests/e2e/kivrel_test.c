/* A stand-in for the sibling printing program, built for the tests on
 * Linux (gcc) and Windows (MinGW). It keeps its arguments in
 * "kivrel-args" (each followed by a NUL byte) and its input in
 * "kivrel-input", in its working directory, and behaves by KIVREL_MODE:
 *   print       read the input, exit 0 (also when the variable is unset)
 *   fail        read the input, write a line to stderr, exit 1
 *   fail-quiet  read the input, exit 2 without a word
 *   no-read     exit 0 at once without reading
 *   hang        read the input, write its process id to "kivrel-pid",
 *               then sleep for a minute
 *   hang-child  start a copy of itself that sleeps for a minute, then
 *               behave as "hang"
 * With KIVREL_LEAVE (POSIX only) it first starts "sleep 300" outside its
 * process group and writes that process's id to "kivrel-left": "setsid"
 * in a session of its own, "setpgrp" in a group of its own.
 * It always writes a line to its standard output, which must go nowhere. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#ifndef _WIN32
static void leave_a_process(const char* how) {
  pid_t pid = fork();
  if (pid == 0) {
    if (strcmp(how, "setsid") == 0) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    execl("/bin/sleep", "sleep", "300", (char*)NULL);
    _exit(127);
  }
  FILE* f = fopen("kivrel-left", "w");
  fprintf(f, "%d\n", (int)pid);
  fclose(f);
}
#endif

static void pause_a_minute(void) {
#ifdef _WIN32
  Sleep(60000);
#else
  sleep(60);
#endif
}

/* A copy of this program that does nothing but sleep. */
static void start_sleeper(void) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  SetEnvironmentVariableW(L"KIVREL_MODE", L"sleep");
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (CreateProcessW(self, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (fork() == 0) {
    pause_a_minute();
    _exit(0);
  }
#endif
}

static void read_input(void) {
  FILE* f = fopen("kivrel-input", "wb");
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, f);
  fclose(f);
}

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const char* mode = getenv("KIVREL_MODE");
  if (mode == NULL) mode = "print";
  if (strcmp(mode, "sleep") == 0) {
    pause_a_minute();
    return 0;
  }
  if (strcmp(mode, "hang-child") == 0) {
    start_sleeper();
    mode = "hang";
  }
  FILE* a = fopen("kivrel-args", "wb");
  for (int i = 1; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, a);
  fclose(a);
  printf("{\"command\":\"stdout of the sibling\"}\n");
  fflush(stdout);
#ifndef _WIN32
  if (getenv("KIVREL_LEAVE") != NULL) leave_a_process(getenv("KIVREL_LEAVE"));
#endif
  if (strcmp(mode, "no-read") == 0) return 0;
  read_input();
  if (strcmp(mode, "fail") == 0) {
    fputs("   paper jam in tray 2  \n", stderr);
    return 1;
  }
  if (strcmp(mode, "fail-quiet") == 0) return 2;
  if (strcmp(mode, "hang") == 0) {
    FILE* p = fopen("kivrel-pid", "w");
    fprintf(p, "%d\n", (int)getpid());
    fclose(p);
    pause_a_minute();
  }
  return 0;
}
