// Prints the host manifest that "brantel -i" writes, for the program
// installed at PATH, or the program's version. The packages are built from
// its output (scripts/package), so they carry the manifest of the program's
// own code and its version, never a copy kept by hand.
//
//   brantel-manifest PATH [ORIGIN...]
//                                the manifest, byte for byte as -i writes it
//                                beside a program at PATH, or as
//                                -i --allow ORIGIN... writes it
//   brantel-manifest --firefox PATH ID...
//                                Firefox's manifest, as
//                                -i --allow-firefox ID... writes it
//   brantel-manifest --version   the version and a line feed, e.g. 1.2.0
//
// Without origins the manifest holds the allowed origin built into this
// tool: package it only with a program built with the same
// BRANTEL_ALLOWED_ORIGIN. A value that "brantel -i" would refuse is refused
// here too (exit status 2).
#include <cstdio>
#include <string>
#include <string_view>

#include "host/host.h"

namespace {

constexpr char kUsage[] =
    "usage: brantel-manifest PATH [ORIGIN...] | --firefox PATH ID... | "
    "--version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using brantel::host::AppRef;
  using brantel::host::Host;
  std::string_view first = argc > 1 ? argv[1] : "";
  bool firefox = first == "--firefox";
  int path_at = firefox ? 2 : 1;
  if (argc <= path_at || argv[path_at][0] == '\0' ||
      (first == "--version" && argc > 2) || (firefox && argc < 4)) {
    return Usage();
  }
  std::string out;
  if (first == "--version") {
    out = AppRef().version + "\n";
  } else {
    Host host = AppRef();
    if (argc > path_at + 1 && !firefox) host.allowed_exts.emplace();
    for (int i = path_at + 1; i < argc; ++i) {
      if (firefox && !brantel::host::IsFirefoxAddonId(argv[i])) {
        std::fprintf(stderr,
                     "brantel-manifest: not a Firefox add-on ID "
                     "(name@domain or {GUID}): \"%s\"\n",
                     argv[i]);
        return 2;
      }
      if (!firefox && !brantel::host::IsExtensionOrigin(argv[i])) {
        std::fprintf(stderr,
                     "brantel-manifest: not an extension origin "
                     "(chrome-extension://<32 letters a-p>/): \"%s\"\n",
                     argv[i]);
        return 2;
      }
      (firefox ? host.firefox_exts : *host.allowed_exts).push_back(argv[i]);
    }
    host.Init(argv[path_at]);
    out = firefox ? host.FirefoxManifestText() : host.ManifestText();
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    std::perror("brantel-manifest: write");
    return 1;
  }
  return 0;
}
