// The self-check ("-d"): why a browser cannot find this program.
//
// For every browser of the family (platform/browsers.h) it tells whether
// the browser seems installed and looks at each place the browser reads,
// in the browser's order. A place holds one of:
//   ok                   a manifest that lets the browser start this program
//   nothing              no file (no key value)
//   dangling_link        a link to nothing (the browser goes on to the next
//                        place)
//   manifest_missing     a key value naming a file that does not exist
//   unreadable           a file or key that cannot be read
//   bad_json             a manifest that does not parse as a JSON object
//   wrong_name           "name" is not this host's
//   no_path              "path" is missing or not a text
//   path_missing         "path" names nothing
//   path_not_executable  "path" names a file that cannot be run
//   other_program        "path" names another program
//   wrong_type           "type" is not "stdio"
//   origins_missing      "allowed_origins" (Firefox: "allowed_extensions")
//                        lacks an expected origin (add-on ID), or Firefox's
//                        list is empty
// The first place that holds anything but nothing or a dangling link (an
// unreadable file counts; an unreadable key does not) is the one the
// browser uses, and the browser finds the host when that place is ok.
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
struct DoctorSystem {
  platform::BrowserPrograms* programs = nullptr;
  std::function<Result<std::vector<platform::HostLookup>>(
      platform::Browser, std::string_view host_name)>
      lookups;
  // platform/inspect.h's functions.
  std::function<std::optional<std::string>(std::string_view path)> link_target;
  std::function<bool(std::string_view path)> exists;
  std::function<Result<std::string>(std::string_view path, size_t limit)>
      read_file;
  std::function<bool(std::string_view path)> is_executable;
  std::function<bool(std::string_view a, std::string_view b)> same_file;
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
  std::vector<std::string> origins;      // every one must be allowed
  std::vector<std::string> firefox_ids;  // likewise, for Firefox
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
};

struct DoctorReport {
  std::string host_name;
  std::string program;
  DoctorExpect expect;
  std::vector<BrowserReport> browsers;
  Result<std::string> log_file = std::string();
  Result<std::vector<std::string>> printers = std::vector<std::string>();
  Result<std::vector<std::string>> serial_ports = std::vector<std::string>();
  // Every installed browser finds the host.
  bool ok = false;
};

// Runs the check for `host` (filled in: its "path" is this program).
DoctorReport Examine(const host::Host& host, const DoctorExpect& expect,
                     DoctorSystem& sys);

// The report as lines a person reads, ending with the verdict line.
std::string DoctorText(const DoctorReport& report);

// The report as one JSON document (schema in docs/registration.md), with a
// line feed.
std::string DoctorJson(const DoctorReport& report);

// The system's answers; the log file's name is `log_name`.
DoctorSystem SystemDoctor(
    std::string log_name,
    std::function<Result<std::vector<std::string>>()> printers);

}  // namespace brantel::app

#endif  // BRANTEL_APP_DOCTOR_H_
