#include "app/doctor.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "platform/file.h"
#include "platform/inspect.h"
#include "platform/path.h"
#include "platform/serial.h"

namespace brantel::app {
namespace {

using platform::Browser;
using platform::HostLookup;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr size_t kManifestLimit = 64 * 1024;

// The members of a manifest the browser relies on, each with whether it
// was there and a text.
struct Member {
  bool present = false;
  bool is_text = false;
  std::string text;
};

struct ManifestFields {
  Member name, path, type;
  bool list_present = false;
  std::vector<std::string> list;  // allowed_origins / allowed_extensions
};

void TextMember(json::FieldSet& f, std::string_view key, Member* m) {
  f.Custom(key, [m](json::Value& v) {
    // A member of another kind is told apart here, not failed as a type.
    m->present = true;
    m->is_text =
        v.kind() == json::Value::Kind::kString && v.GetString(&m->text);
  });
}

std::string Quoted(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.Take();
}

void Set(PlaceReport& place, std::string state, std::string detail) {
  place.state = std::move(state);
  place.detail = std::move(detail);
}

// Fills in the state of the manifest file `place.manifest`.
void CheckManifest(const host::Host& host, const DoctorExpect& expect,
                   bool firefox, DoctorSystem& sys, PlaceReport& place) {
  const std::string& file = place.manifest;
  auto data = sys.read_file(file, kManifestLimit);
  if (!data) return Set(place, "unreadable", data.error().message());

  ManifestFields m;
  json::FieldSet fields;
  TextMember(fields, "name", &m.name);
  TextMember(fields, "path", &m.path);
  TextMember(fields, "type", &m.type);
  std::string list_key = firefox ? "allowed_extensions" : "allowed_origins";
  fields.Custom(list_key, [&m](json::Value& v) {
    m.list_present = v.ForEachElement(
        [&m](json::Value& e) {
          std::string text;
          if (e.kind() == json::Value::Kind::kString && e.GetString(&text)) {
            m.list.push_back(std::move(text));
          }
        },
        "");
  });
  // A top-level value of another kind would decode as nothing at all.
  size_t first = data->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*data)[first] != '{') {
    return Set(place, "bad_json",
               "manifest " + file + " does not parse: not a JSON object");
  }
  if (Status decoded = json::DecodeFields(*data, fields, "manifest");
      !decoded) {
    return Set(
        place, "bad_json",
        "manifest " + file + " does not parse: " + decoded.error().message());
  }
  if (!m.name.is_text || m.name.text != host.app_name) {
    return Set(
        place, "wrong_name",
        "manifest " + file + ": \"name\" is " +
            (m.name.is_text ? Quoted(m.name.text) : std::string("missing")) +
            ", not " + Quoted(host.app_name));
  }
  if (!m.path.is_text || m.path.text.empty()) {
    return Set(place, "no_path", "manifest " + file + " has no \"path\"");
  }
  // A relative path is taken from the manifest's folder.
  std::string program = m.path.text;
  bool absolute = program.front() == '/' || program.front() == '\\' ||
                  (program.size() > 1 && program[1] == ':');
  if (!absolute) program = platform::PathBeside(file, program);
  if (!sys.exists(program)) {
    return Set(
        place, "path_missing",
        "manifest " + file + ": \"path\" " + program + " does not exist");
  }
  if (!sys.is_executable(program)) {
    return Set(place, "path_not_executable",
               "manifest " + file + ": \"path\" " + program +
                   " is not an executable file");
  }
  if (!sys.same_file(program, host.exec_name)) {
    return Set(place, "other_program",
               "manifest " + file + ": \"path\" " + program +
                   " is not this program (" + host.exec_name + ")");
  }
  if (!m.type.is_text || m.type.text != "stdio") {
    return Set(
        place, "wrong_type",
        "manifest " + file + ": \"type\" is " +
            (m.type.is_text ? Quoted(m.type.text) : std::string("missing")) +
            ", not \"stdio\"");
  }
  const std::vector<std::string>& wanted =
      firefox ? expect.firefox_ids : expect.origins;
  std::vector<std::string> lacking;
  for (const std::string& one : wanted) {
    if (std::find(m.list.begin(), m.list.end(), one) == m.list.end()) {
      lacking.push_back(one);
    }
  }
  if (!m.list_present || !lacking.empty() || (firefox && m.list.empty())) {
    std::string detail = "manifest " + file + ": \"" + list_key + "\" ";
    if (!m.list_present) {
      detail += "is missing";
    } else if (lacking.empty()) {
      detail += "is empty";
    } else {
      detail += "lacks";
      for (const std::string& one : lacking) detail += " " + one;
    }
    return Set(place, "origins_missing", detail);
  }
  Set(place, "ok", "");
}

// Looks at one place; returns whether the browser stops there.
bool CheckPlace(const host::Host& host, const DoctorExpect& expect,
                bool firefox, const HostLookup& lookup, DoctorSystem& sys,
                PlaceReport& place) {
  place.machine = lookup.machine;
  place.where = lookup.where;
  if (lookup.kind == HostLookup::Kind::kRegistry) {
    auto value = sys.read_registry(lookup.root, lookup.view, lookup.key);
    if (!value) {
      Set(place, "unreadable",
          "cannot read " + lookup.where + ": " + value.error().message());
      return false;
    }
    if (!*value) {
      Set(place, "nothing", "");
      return false;
    }
    place.manifest = **value;
    if (!sys.exists(place.manifest)) {
      Set(place, "manifest_missing",
          "names " + place.manifest + ", which does not exist");
      return true;
    }
  } else {
    std::optional<std::string> link = sys.link_target(lookup.where);
    if (!sys.exists(lookup.where)) {
      if (link) {
        Set(place, "dangling_link", "dangling link to " + *link);
      } else {
        Set(place, "nothing", "");
      }
      return false;
    }
    place.manifest =
        link ? platform::PathBeside(
                   link->front() == '/' ? std::string() : lookup.where, *link)
             : lookup.where;
  }
  CheckManifest(host, expect, firefox, sys, place);
  return true;
}

void WriteList(json::Writer& w, const Result<std::vector<std::string>>& list,
               std::string_view key) {
  w.Key(key);
  if (list) {
    w.StringList(*list);
  } else {
    w.Null();
  }
  w.Key(std::string(key) + "_error");
  if (list) {
    w.Null();
  } else {
    w.String(list.error().message());
  }
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string ListLine(std::string_view what,
                     const Result<std::vector<std::string>>& list) {
  std::string line(what);
  if (!list) return line + ": cannot list: " + list.error().message() + "\n";
  if (list->empty()) return line + ": none\n";
  return line + ": " + Joined(*list) + "\n";
}

}  // namespace

DoctorReport Examine(const host::Host& host, const DoctorExpect& expect,
                     DoctorSystem& sys) {
  DoctorReport report;
  report.host_name = host.app_name;
  report.program = host.exec_name;
  report.expect = expect;
  report.ok = true;
  for (Browser browser : platform::kAllBrowsers) {
    bool firefox = browser == Browser::kFirefox;
    BrowserReport b;
    b.name = std::string(platform::BrowserName(browser));
    b.program = sys.programs->Find(browser);
    auto lookups = sys.lookups(browser, host.app_name);
    if (!lookups) {
      b.error = lookups.error().message();
    } else {
      bool stopped = false;
      for (const HostLookup& lookup : *lookups) {
        PlaceReport place;
        if (stopped) {
          // Still shown: a second registration may hide behind the first.
          CheckPlace(host, expect, firefox, lookup, sys, place);
        } else if (CheckPlace(host, expect, firefox, lookup, sys, place)) {
          stopped = true;
          place.used = true;
          b.finds_host = place.state == "ok";
        }
        b.places.push_back(std::move(place));
      }
    }
    if (b.program && !b.finds_host) report.ok = false;
    report.browsers.push_back(std::move(b));
  }
  report.log_file = sys.log_file();
  report.printers = sys.printers();
  report.serial_ports = sys.serial_ports();
  return report;
}

std::string DoctorText(const DoctorReport& report) {
  std::string out =
      "Host " + report.host_name + ", program " + report.program + "\n";
  out += "Origins allowed: " + Joined(report.expect.origins) + "\n";
  if (!report.expect.firefox_ids.empty()) {
    out +=
        "Firefox add-ons allowed: " + Joined(report.expect.firefox_ids) + "\n";
  }
  std::vector<std::string> failing;
  for (const BrowserReport& b : report.browsers) {
    out += "\n" + b.name + ": ";
    out += b.program ? "installed (" + *b.program + ")\n"
                     : std::string("not installed\n");
    if (!b.error.empty()) out += "  cannot tell its places: " + b.error + "\n";
    for (const PlaceReport& p : b.places) {
      out += std::string(p.machine ? "  machine " : "  user    ") + p.where +
             "\n          " + p.state;
      if (!p.detail.empty()) out += ": " + p.detail;
      if (p.state == "ok" && p.manifest != p.where) {
        out += " (manifest " + p.manifest + ")";
      }
      if (p.used) out += " [used]";
      out += "\n";
    }
    if (b.finds_host) {
      out += "  => finds the host\n";
    } else {
      out += b.program ? "  => will NOT find the host\n"
                       : "  => would not find the host\n";
      if (b.program) failing.push_back(b.name);
    }
  }
  out += "\nLog file: ";
  out += report.log_file
             ? *report.log_file + " (can write)\n"
             : "cannot write: " + report.log_file.error().message() + "\n";
  out += ListLine("Printers", report.printers);
  out += ListLine("Serial ports", report.serial_ports);
  bool any = std::any_of(report.browsers.begin(), report.browsers.end(),
                         [](const BrowserReport& b) { return b.program; });
  if (!any) {
    out += "\nNo browser of the family seems installed.\n";
  } else if (report.ok) {
    out += "\nEvery installed browser will find the host.\n";
  } else {
    out += "\nNot found by: " + Joined(failing) + ".\n";
  }
  return out;
}

std::string DoctorJson(const DoctorReport& report) {
  json::Writer w;
  w.BeginObject();
  w.Key("host");
  w.String(report.host_name);
  w.Key("program");
  w.String(report.program);
  w.Key("origins");
  w.StringList(report.expect.origins);
  w.Key("firefox_extensions");
  w.StringList(report.expect.firefox_ids);
  w.Key("browsers");
  w.BeginArray();
  for (const BrowserReport& b : report.browsers) {
    w.BeginObject();
    w.Key("name");
    w.String(b.name);
    w.Key("installed");
    w.Bool(b.program.has_value());
    w.Key("program");
    w.OptString(b.program);
    w.Key("finds_host");
    w.Bool(b.finds_host);
    w.Key("error");
    w.OptString(b.error.empty() ? std::nullopt
                                : std::optional<std::string>(b.error));
    w.Key("places");
    w.BeginArray();
    for (const PlaceReport& p : b.places) {
      w.BeginObject();
      w.Key("scope");
      w.String(p.machine ? "machine" : "user");
      w.Key("where");
      w.String(p.where);
      w.Key("manifest");
      w.OptString(p.manifest.empty() ? std::nullopt
                                     : std::optional<std::string>(p.manifest));
      w.Key("state");
      w.String(p.state);
      w.Key("detail");
      w.String(p.detail);
      w.Key("used");
      w.Bool(p.used);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("log_file");
  w.OptString(report.log_file ? std::optional<std::string>(*report.log_file)
                              : std::nullopt);
  w.Key("log_file_error");
  w.OptString(report.log_file ? std::nullopt
                              : std::optional<std::string>(
                                    report.log_file.error().message()));
  WriteList(w, report.printers, "printers");
  WriteList(w, report.serial_ports, "serial_ports");
  w.Key("ok");
  w.Bool(report.ok);
  w.EndObject();
  return w.Take() + "\n";
}

DoctorSystem SystemDoctor(
    std::string log_name,
    std::function<Result<std::vector<std::string>>()> printers) {
  DoctorSystem sys;
  sys.programs = &platform::SystemBrowserPrograms();
  sys.lookups = platform::HostLookups;
  sys.link_target = platform::LinkTarget;
  sys.exists = platform::PathExists;
  sys.read_file = platform::ReadSmallFile;
  sys.is_executable = platform::IsExecutableFile;
  sys.same_file = platform::SameFile;
  sys.read_registry = platform::ReadRegistryDefault;
  // The same choice the log setup made at the start (app/log_setup.h);
  // both files exist by now when they could be made, so opening them again
  // changes nothing.
  sys.log_file = [log_name]() -> Result<std::string> {
    if (auto here = platform::OpenAppendFile(log_name)) {
      (void)(*here)->Close();
      return log_name + " in the working folder";
    }
    auto user = platform::UserStateFile(log_name);
    if (!user) return Fail(user.error());
    auto file = platform::OpenAppendFile(*user);
    if (!file) return Fail(file.error());
    (void)(*file)->Close();
    return *user;
  };
  sys.printers = std::move(printers);
  sys.serial_ports = platform::ListSerialPorts;
  return sys;
}

}  // namespace brantel::app
