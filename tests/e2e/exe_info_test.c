/* Prints what a Windows program's resources say about it, for the tests:
 *   exe_info.exe PROGRAM
 * writes "Name: value" lines for the version resource's strings (US
 * English, Unicode) and its fixed file version, then "Manifest:" and the
 * text of the application manifest (resource 1 of type RT_MANIFEST). Exits
 * with 1 when the program has neither. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void PrintUtf8(const wchar_t* text) {
  char buf[1024];
  WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, NULL, NULL);
  fputs(buf, stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int found = 0;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size > 0) {
    void* info = malloc(size);
    if (GetFileVersionInfoA(argv[1], 0, size, info)) {
      VS_FIXEDFILEINFO* fixed = NULL;
      UINT len = 0;
      if (VerQueryValueW(info, L"\\", (void**)&fixed, &len) && fixed) {
        printf("FixedFileVersion: %u.%u.%u.%u\n",
               (unsigned)HIWORD(fixed->dwFileVersionMS),
               (unsigned)LOWORD(fixed->dwFileVersionMS),
               (unsigned)HIWORD(fixed->dwFileVersionLS),
               (unsigned)LOWORD(fixed->dwFileVersionLS));
        found = 1;
      }
      const wchar_t* names[] = {L"CompanyName", L"FileDescription",
                                L"FileVersion", L"OriginalFilename",
                                L"ProductName", L"ProductVersion"};
      for (int i = 0; i < 6; ++i) {
        wchar_t key[128];
        wchar_t* value = NULL;
        swprintf(key, 128, L"\\StringFileInfo\\040904B0\\%ls", names[i]);
        if (VerQueryValueW(info, key, (void**)&value, &len) && value) {
          PrintUtf8(names[i]);
          fputs(": ", stdout);
          PrintUtf8(value);
          fputs("\n", stdout);
        }
      }
    }
    free(info);
  }
  HMODULE exe = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC res = exe ? FindResourceA(exe, MAKEINTRESOURCEA(1),
                                  MAKEINTRESOURCEA(24))
                  : NULL;
  if (res != NULL) {
    DWORD n = SizeofResource(exe, res);
    const char* text = LockResource(LoadResource(exe, res));
    fputs("Manifest:\n", stdout);
    fwrite(text, 1, n, stdout);
    found = 1;
  }
  return found ? 0 : 1;
}
