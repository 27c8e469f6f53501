// Prints the host manifest that "brantel -i" writes, for the program
// installed at PATH, or the program's version. The packages are built from
// its output (scripts/package), so they carry the manifest of the program's
// own code and its version, never a copy kept by hand.
//
//   brantel-manifest PATH [ORIGIN...]
//                                the manifest, byte for byte as -i writes it
//                                beside a program at PATH, or as
//                                -i --allow ORIGIN... writes it
//   brantel-manifest --version   the version and a line feed, e.g. 1.2.0
//
// Without origins the manifest holds the allowed origin built into this
// tool: package it only with a program built with the same
// BRANTEL_ALLOWED_ORIGIN.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/host.h"

int main(int argc, char** argv) {
  using brantel::host::AppRef;
  using brantel::host::Host;
  if (argc < 2 || argv[1][0] == '\0' ||
      (argc > 2 && std::string_view(argv[1]) == "--version")) {
    std::fprintf(stderr,
                 "usage: brantel-manifest PATH [ORIGIN...] | --version\n");
    return 2;
  }
  std::string out;
  if (std::string_view(argv[1]) == "--version") {
    out = AppRef().version + "\n";
  } else {
    Host host = AppRef();
    if (argc > 2) host.allowed_exts.emplace();
    for (int i = 2; i < argc; ++i) {
      if (!brantel::host::IsExtensionOrigin(argv[i])) {
        std::fprintf(stderr,
                     "brantel-manifest: not an extension origin "
                     "(chrome-extension://<32 letters a-p>/): \"%s\"\n",
                     argv[i]);
        return 2;
      }
      host.allowed_exts->push_back(argv[i]);
    }
    out = host.Init(argv[1])->ManifestText();
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    std::perror("brantel-manifest: write");
    return 1;
  }
  return 0;
}
