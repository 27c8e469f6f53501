#include "app/doctor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brantel::app {
namespace {

using platform::Browser;
using platform::HostLookup;
using platform::RegistryRoot;
using platform::RegistryView;

constexpr char kOrigin[] =
    "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr char kProgram[] = "/opt/b/brantel";
constexpr char kManifest[] = "/opt/b/com.korvane.brantel.json";

class FakePrograms : public platform::BrowserPrograms {
 public:
  std::optional<std::string> Find(Browser browser) override {
    auto it = installed.find(browser);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  std::map<Browser, std::string> installed;
};

// A file system and registry in memory: files with their text, links,
// the files that can be run, and key values.
struct FakeMachine {
  FakePrograms programs;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  std::set<std::string> runnable;
  std::map<std::string, std::string> registry;  // "HKCU\key|view" -> value
  bool windows = false;

  std::string Resolve(std::string path) const {
    for (int i = 0; i < 8; ++i) {
      auto it = links.find(path);
      if (it == links.end()) return path;
      path = it->second;
    }
    return path;
  }

  static std::string RegName(RegistryRoot root, RegistryView view,
                             std::string_view key) {
    return std::string(root == RegistryRoot::kLocalMachine ? "HKLM\\"
                                                           : "HKCU\\") +
           std::string(key) + "|" +
           (view == RegistryView::k32   ? "32"
            : view == RegistryView::k64 ? "64"
                                        : "");
  }

  DoctorSystem System() {
    DoctorSystem sys;
    sys.programs = &programs;
    sys.lookups =
        [this](Browser browser,
               std::string_view host) -> Result<std::vector<HostLookup>> {
      std::string name = std::string(host) + ".json";
      std::string b(platform::BrowserName(browser));
      std::vector<HostLookup> out;
      if (windows) {
        for (auto [root, view] :
             {std::pair{RegistryRoot::kCurrentUser, RegistryView::kDefault},
              std::pair{RegistryRoot::kLocalMachine, RegistryView::k32},
              std::pair{RegistryRoot::kLocalMachine, RegistryView::k64}}) {
          HostLookup l;
          l.kind = HostLookup::Kind::kRegistry;
          l.root = root;
          l.view = view;
          l.machine = root == RegistryRoot::kLocalMachine;
          l.key = "Software\\" + b + "\\" + std::string(host);
          l.where = RegName(root, view, l.key);
          out.push_back(l);
        }
        return out;
      }
      HostLookup user;
      user.where = "/home/u/" + b + "/" + name;
      HostLookup machine;
      machine.machine = true;
      machine.where = "/etc/" + b + "/" + name;
      return std::vector<HostLookup>{user, machine};
    };
    sys.link_target = [this](std::string_view p) -> std::optional<std::string> {
      auto it = links.find(std::string(p));
      if (it == links.end()) return std::nullopt;
      return it->second;
    };
    sys.exists = [this](std::string_view p) {
      return files.count(Resolve(std::string(p))) > 0;
    };
    sys.read_file = [this](std::string_view p, size_t) -> Result<std::string> {
      auto it = files.find(Resolve(std::string(p)));
      if (it == files.end()) return Fail("open " + std::string(p) + ": gone");
      return it->second;
    };
    sys.is_executable = [this](std::string_view p) {
      return runnable.count(Resolve(std::string(p))) > 0;
    };
    sys.same_file = [this](std::string_view a, std::string_view b) {
      return Resolve(std::string(a)) == Resolve(std::string(b));
    };
    sys.read_registry =
        [this](RegistryRoot root, RegistryView view,
               std::string_view key) -> Result<std::optional<std::string>> {
      auto it = registry.find(RegName(root, view, key));
      if (it == registry.end()) return std::optional<std::string>();
      if (it->second == "(denied)") return Fail("Access is denied.");
      return std::optional<std::string>(it->second);
    };
    sys.log_file = [] { return Result<std::string>("log.txt"); };
    sys.printers = [] {
      return Result<std::vector<std::string>>(std::vector<std::string>{"P1"});
    };
    sys.serial_ports = [] {
      return Result<std::vector<std::string>>(Fail("no ports today"));
    };
    return sys;
  }
};

host::Host TestHost() {
  host::Host h;
  h.app_name = "com.korvane.brantel";
  h.exec_name = kProgram;
  h.app_type = "stdio";
  h.allowed_exts = std::vector<std::string>{kOrigin};
  return h;
}

std::string Manifest(
    std::string name = "com.korvane.brantel",
    std::string path = "\"/opt/b/brantel\"", std::string type = "\"stdio\"",
    std::string list = std::string("\"allowed_origins\": [\"") + kOrigin +
                       "\"]") {
  std::string text = "{\"name\": \"" + name + "\"";
  if (!path.empty()) text += ", \"path\": " + path;
  text += ", \"type\": " + type;
  if (!list.empty()) text += ", " + list;
  return text + "}";
}

TEST(Doctor, EachBrokenInstallationIsNamed) {
  struct Case {
    std::string label;
    std::function<void(FakeMachine&)> setup;
    std::string state;
    std::string detail;
  };
  const std::string user = "/home/u/Chromium/com.korvane.brantel.json";
  const std::string m = std::string("manifest ") + kManifest;
  const Case cases[] = {
      {"healthy", [](FakeMachine&) {}, "ok", ""},
      {"nothing", [&](FakeMachine& f) { f.links.erase(user); }, "nothing", ""},
      {"dangling link", [](FakeMachine& f) { f.files.erase(kManifest); },
       "dangling_link", std::string("dangling link to ") + kManifest},
      {"does not parse",
       [](FakeMachine& f) { f.files[kManifest] = "{\"name\": "; }, "bad_json",
       m + " does not parse: unexpected end of JSON input"},
      {"not an object", [](FakeMachine& f) { f.files[kManifest] = "[1]"; },
       "bad_json", m + " does not parse: not a JSON object"},
      {"wrong name",
       [](FakeMachine& f) { f.files[kManifest] = Manifest("com.other"); },
       "wrong_name",
       m + ": \"name\" is \"com.other\", not \"com.korvane.brantel\""},
      {"path absent",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel", "");
       },
       "no_path", m + " has no \"path\""},
      {"path not a text",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel", "7");
       },
       "no_path", m + " has no \"path\""},
      {"path missing",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel", "\"/gone\"");
       },
       "path_missing", m + ": \"path\" /gone does not exist"},
      {"path not executable",
       [](FakeMachine& f) { f.runnable.erase(kProgram); },
       "path_not_executable",
       m + ": \"path\" /opt/b/brantel is not an executable file"},
      {"path another program",
       [](FakeMachine& f) {
         f.files["/usr/bin/other"] = "";
         f.runnable.insert("/usr/bin/other");
         f.files[kManifest] =
             Manifest("com.korvane.brantel", "\"/usr/bin/other\"");
       },
       "other_program",
       m + ": \"path\" /usr/bin/other is not this program (/opt/b/brantel)"},
      {"relative path beside the manifest",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel", "\"brantel\"");
       },
       "ok", ""},
      {"type",
       [](FakeMachine& f) {
         f.files[kManifest] =
             Manifest("com.korvane.brantel", "\"/opt/b/brantel\"", "\"pipe\"");
       },
       "wrong_type", m + ": \"type\" is \"pipe\", not \"stdio\""},
      {"origins absent",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel",
                                       "\"/opt/b/brantel\"", "\"stdio\"", "");
       },
       "origins_missing", m + ": \"allowed_origins\" is missing"},
      {"origin not allowed",
       [](FakeMachine& f) {
         f.files[kManifest] =
             Manifest("com.korvane.brantel", "\"/opt/b/brantel\"", "\"stdio\"",
                      "\"allowed_origins\": [\"x\"]");
       },
       "origins_missing",
       m + ": \"allowed_origins\" lacks " + std::string(kOrigin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMachine f;
    f.programs.installed[Browser::kChromium] = "/usr/bin/chromium";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    f.files[kManifest] = Manifest();
    f.links[user] = kManifest;
    c.setup(f);
    DoctorSystem sys = f.System();

    DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, sys);

    ASSERT_EQ(report.browsers.size(), 8u);
    const BrowserReport& chromium = report.browsers[3];
    ASSERT_EQ(chromium.name, "Chromium");
    ASSERT_EQ(chromium.places.size(), 2u);
    EXPECT_EQ(chromium.places[0].state, c.state);
    EXPECT_EQ(chromium.places[0].detail, c.detail);
    EXPECT_EQ(chromium.finds_host, c.state == "ok");
    // Only Chromium is installed: it alone decides.
    EXPECT_EQ(report.ok, c.state == "ok");
    std::string text = DoctorText(report);
    EXPECT_NE(text.find(c.state + (c.detail.empty() ? "" : ": " + c.detail)),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(c.state == "ok"
                                   ? "\nEvery installed browser will find the "
                                     "host.\n"
                                   : "\nNot found by: Chromium.\n"))
        << text;
  }
}

TEST(Doctor, TheFirstPlaceHoldingSomethingIsUsed) {
  const std::string user = "/home/u/Chromium/com.korvane.brantel.json";
  const std::string machine = "/etc/Chromium/com.korvane.brantel.json";
  FakeMachine f;
  f.programs.installed[Browser::kChromium] = "/usr/bin/chromium";
  f.files[kProgram] = "";
  f.runnable.insert(kProgram);
  f.files[kManifest] = Manifest();
  DoctorSystem sys = f.System();

  // A dangling link in the user's folder: the browser goes on to the
  // machine's, which is healthy.
  f.links[user] = "/nowhere";
  f.links[machine] = kManifest;
  DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, sys);
  const BrowserReport& b = report.browsers[3];
  EXPECT_EQ(b.places[0].state, "dangling_link");
  EXPECT_FALSE(b.places[0].used);
  EXPECT_TRUE(b.places[1].used);
  EXPECT_TRUE(b.finds_host);
  EXPECT_TRUE(report.ok);

  // A broken manifest in the user's folder hides the healthy one.
  f.files[user] = "{";
  f.links.erase(user);
  report = Examine(TestHost(), {{kOrigin}, {}}, sys);
  EXPECT_EQ(report.browsers[3].places[0].state, "bad_json");
  EXPECT_TRUE(report.browsers[3].places[0].used);
  EXPECT_EQ(report.browsers[3].places[1].state, "ok");
  EXPECT_FALSE(report.browsers[3].finds_host);
  EXPECT_FALSE(report.ok);

  // A browser that is not installed does not count.
  f.programs.installed.clear();
  report = Examine(TestHost(), {{kOrigin}, {}}, sys);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(DoctorText(report).ends_with(
      "\nNo browser of the family seems installed.\n"));
}

TEST(Doctor, RegistryKeysNameTheManifest) {
  const std::string key = "Software\\Microsoft Edge\\com.korvane.brantel";
  struct Case {
    std::string label;
    std::map<std::string, std::string> values;
    std::vector<std::string> states;
    bool finds;
  };
  const std::string cu = FakeMachine::RegName(RegistryRoot::kCurrentUser,
                                              RegistryView::kDefault, key);
  const std::string lm32 =
      FakeMachine::RegName(RegistryRoot::kLocalMachine, RegistryView::k32, key);
  const std::string lm64 =
      FakeMachine::RegName(RegistryRoot::kLocalMachine, RegistryView::k64, key);
  const Case cases[] = {
      {"nothing", {}, {"nothing", "nothing", "nothing"}, false},
      {"64-bit view", {{lm64, kManifest}}, {"nothing", "nothing", "ok"}, true},
      {"user before machine",
       {{cu, "C:\\gone.json"}, {lm32, kManifest}},
       {"manifest_missing", "ok", "nothing"},
       false},
      {"unreadable key is passed over",
       {{cu, "(denied)"}, {lm32, kManifest}},
       {"unreadable", "ok", "nothing"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMachine f;
    f.windows = true;
    f.programs.installed[Browser::kEdge] = "C:\\msedge.exe";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    f.files[kManifest] = Manifest();
    f.registry = c.values;
    DoctorSystem sys = f.System();

    DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, sys);

    const BrowserReport& edge = report.browsers[4];
    std::vector<std::string> states;
    for (const PlaceReport& p : edge.places) states.push_back(p.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(edge.finds_host, c.finds);
    EXPECT_EQ(report.ok, c.finds);
  }
}

TEST(Doctor, FirefoxNeedsItsExtensionList) {
  const std::string user = "/home/u/Firefox/com.korvane.brantel.json";
  struct Case {
    std::string list;
    std::vector<std::string> ids;
    std::string detail;
  };
  const std::string m = "manifest " + user;
  const Case cases[] = {
      {"\"allowed_extensions\": [\"a@b\"]", {}, ""},
      {"\"allowed_extensions\": [\"a@b\"]", {"a@b"}, ""},
      {"\"allowed_extensions\": [\"a@b\"]",
       {"c@d"},
       m + ": \"allowed_extensions\" lacks c@d"},
      {"\"allowed_extensions\": []",
       {},
       m + ": \"allowed_extensions\" is empty"},
      // A Chrome manifest is not enough.
      {std::string("\"allowed_origins\": [\"") + kOrigin + "\"]",
       {},
       m + ": \"allowed_extensions\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    FakeMachine f;
    f.programs.installed[Browser::kFirefox] = "/usr/bin/firefox";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    f.files[user] = Manifest("com.korvane.brantel", "\"/opt/b/brantel\"",
                             "\"stdio\"", c.list);
    DoctorSystem sys = f.System();

    DoctorReport report = Examine(TestHost(), {{kOrigin}, c.ids}, sys);

    const BrowserReport& firefox = report.browsers[7];
    EXPECT_EQ(firefox.places[0].detail, c.detail);
    EXPECT_EQ(firefox.finds_host, c.detail.empty());
  }
}

TEST(Doctor, JsonCarriesTheWholeReport) {
  FakeMachine f;
  f.programs.installed[Browser::kChrome] = "/usr/bin/google-chrome";
  DoctorSystem sys = f.System();
  DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, sys);
  std::string json = DoctorJson(report);
  EXPECT_TRUE(json.starts_with(
      std::string("{\"host\":\"com.korvane.brantel\",\"program\":\"") +
      kProgram + "\",\"origins\":[\"" + kOrigin +
      "\"],\"firefox_extensions\":[],\"browsers\":[{\"name\":\"Google "
      "Chrome\",\"installed\":true,\"program\":\"/usr/bin/google-chrome\","
      "\"finds_host\":false,\"error\":null,\"places\":[{\"scope\":\"user\","
      "\"where\":\"/home/u/Google Chrome/com.korvane.brantel.json\","
      "\"manifest\":null,\"state\":\"nothing\",\"detail\":\"\",\"used\":"
      "false},"))
      << json;
  EXPECT_TRUE(json.ends_with(
      "\"log_file\":\"log.txt\",\"log_file_error\":null,\"printers\":[\"P1\"],"
      "\"printers_error\":null,\"serial_ports\":null,\"serial_ports_error\":"
      "\"no ports today\",\"ok\":false}\n"))
      << json;
}

}  // namespace
}  // namespace brantel::app
