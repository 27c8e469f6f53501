// The self-check ("-d"): why a browser cannot find this program.
//
// For every browser of the family (platform/browsers.h) it tells whether
// the browser seems installed and looks at each place the browser reads,
// in the browser's order, reading each manifest by that browser's own
// rules. A place holds one of:
//   ok                   a manifest that lets the browser start this program
//   other_copy           a manifest that makes the browser start another
//                        copy of this program (its version in the detail)
//   nothing              no file (no key value)
//   dangling_link        a link to nothing (the browser goes on to the next
//                        place)
//   manifest_missing     a key value naming a file that does not exist
//   relative_manifest    a key value that is not an absolute path
//   unreadable           a file or key that cannot be read
//   bad_json             a manifest that does not parse as a JSON object
//                        (both skip a UTF-8 byte-order mark; Chromium
//                        also skips comments, Firefox does not)
//   wrong_name           "name" is not this host's
//   no_description       "description" is missing, not a text, or (for
//                        Chromium) empty
//   wrong_type           "type" is not "stdio"
//   no_path              "path" is missing, not a text or empty
//   bad_origins          "allowed_origins" is missing or holds an entry
//                        that is not a text or not a pattern Chromium
//                        takes (a single extension: "chrome-extension://"
//                        <id> "/" and any path); Chromium drops the
//                        manifest. Firefox: "allowed_extensions" is
//                        missing, empty or holds something that is not an
//                        add-on ID
//   origins_missing      "allowed_origins" (Firefox: "allowed_extensions")
//                        lacks an expected origin (add-on ID)
//   relative_path        "path" is relative (refused but on Windows, where
//                        it is taken from the manifest's folder)
//   path_missing         "path" names nothing
//   path_not_executable  "path" names a file that cannot be run
//   other_program        "path" names another program
// Chromium and its family use the first place that holds anything but
// nothing or a dangling link (an unreadable file counts; an unreadable key
// does not). Firefox goes on past every place whose manifest it cannot
// use (up to "path" not being absolute, and the add-on list: for each
// add-on on its own) and starts the program of the first it can.
// A browser that is installed must find the host for the verdict to pass,
// except Firefox when no add-on is expected and no place holds anything.
// Then the log file this program writes, and the printers and serial ports
// the system lists. It never changes anything.
#ifndef BRANTEL_APP_DOCTOR_H_
#define BRANTEL_APP_DOCTOR_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/host.h"
#include "platform/browsers.h"

namespace brantel::app {

// What the check reads, replaceable so tests can fake every answer.
struct DoctorDeps {
  platform::BrowserPrograms* programs = nullptr;
  // platform::HostLookups.
  std::function<Result<std::vector<platform::HostLookup>>(
      platform::Browser, std::string_view host_name,
      std::string_view profile_dir)>
      lookups;
  // platform::RelativeHostPathsAllowed().
  bool relative_paths = false;
  // platform/inspect.h's functions.
  std::function<std::optional<std::string>(std::string_view path)> link_target;
  std::function<bool(std::string_view path)> exists;
  std::function<Result<std::string>(std::string_view path, size_t limit)>
      read_file;
  std::function<bool(std::string_view path)> is_executable;
  std::function<bool(std::string_view a, std::string_view b)> same_file;
  // The version stamped in the program file `path` (host/host.h's
  // kVersionStampPrefix), or nullopt when it holds none.
  std::function<std::optional<std::string>(std::string_view path)>
      program_version;
  std::function<Result<std::optional<std::string>>(
      platform::RegistryRoot, platform::RegistryView, std::string_view key)>
      read_registry;
  // The log file this program writes now: its path, or the failure that
  // keeps the log on standard error.
  std::function<Result<std::string>()> log_file;
  std::function<Result<std::vector<std::string>>()> printers;
  std::function<Result<std::vector<std::string>>()> serial_ports;
};

// What the check expects a manifest to allow.
struct DoctorExpect {
  // Every one must be allowed. Empty: those the manifest beside the
  // program allows, else the built-in ones.
  std::vector<std::string> origins;
  // Likewise, for Firefox. Empty: those the Firefox manifest beside the
  // program allows, else none.
  std::vector<std::string> firefox_ids;
  // The folder a Chromium-family browser is run with as --user-data-dir;
  // empty for the browsers' own folders.
  std::string profile;
};

// Where the expected origins (add-on IDs) came from: "--allow" (or
// "--allow-firefox"), the manifest's path, "built in", or "" for none.
struct ExpectSource {
  std::string origins;
  std::string firefox_ids;
};

struct PlaceReport {
  bool machine = false;
  std::string where;     // file path or registry key
  std::string manifest;  // the manifest file it leads to; empty for none
  std::string state;     // see above
  std::string detail;    // a sentence for a person; empty when ok/nothing
  bool used = false;     // the place the browser uses
};

struct BrowserReport {
  std::string name;
  std::optional<std::string> program;  // set when installed
  std::vector<PlaceReport> places;
  std::string error;  // the places could not be told
  bool finds_host = false;
  // A registration is expected or was made: false only for Firefox with
  // no add-on expected and nothing at any of its places.
  bool expected = true;
  // The program the browser starts when it finds the host (this one or
  // another copy), with that copy's version when it can be read.
  std::string starts;
  std::string starts_version;
};

struct DoctorReport {
  std::string host_name;
  std::string program;
  DoctorExpect expect;  // as used: origins and add-on IDs filled in
  ExpectSource expect_source;
  std::vector<BrowserReport> browsers;
  Result<std::string> log_file = std::string();
  Result<std::vector<std::string>> printers = std::vector<std::string>();
  Result<std::vector<std::string>> serial_ports = std::vector<std::string>();
  // Every installed browser that is expected to finds the host.
  bool ok = false;
};

// Chromium's reading of an "allowed_origins" entry: the extension ID it
// lets in (lower case), nullopt for a pattern that lets no extension in
// ("*://x/"), or a failure, which makes Chromium drop the whole manifest:
// no "://", a scheme other than "chrome-extension" or "*", no "/" after
// the ID, a port, a wildcard ID. The path is not looked at.
Result<std::optional<std::string>> ChromiumOriginPattern(
    std::string_view entry);

// Whether Firefox takes `id` in "allowed_extensions": "{GUID}", or
// letters, digits and "-._" around one "@" with something after it.
bool FirefoxExtensionId(std::string_view id);

// The version stamped in a program file (host/host.h's
// kVersionStampPrefix), reading it through `pieces`, which hands each
// piece of the file in turn to its argument until that returns false.
std::optional<std::string> FindVersionStamp(
    const std::function<void(const std::function<bool(std::string_view)>&)>&
        pieces);

// Runs the check for `host` (filled in: its "path" is this program).
DoctorReport Examine(const host::Host& host, const DoctorExpect& expect,
                     DoctorDeps& deps);

// The report as lines a person reads, ending with the verdict line.
std::string DoctorText(const DoctorReport& report);

// The report as one JSON document (schema in docs/registration.md), with a
// line feed.
std::string DoctorJson(const DoctorReport& report);

// The system's answers; the log file's name is `log_name`.
DoctorDeps SystemDoctor(
    std::string log_name,
    std::function<Result<std::vector<std::string>>()> printers);

}  // namespace brantel::app

#endif  // BRANTEL_APP_DOCTOR_H_
