/*
 * Runs the doctor's checks against a make-believe machine, so that what it reports about browsers,
 * manifests, links and registry keys can be tested without touching the real system. A test fills
 * a FakeMachine, takes the callbacks from its System(), hands them to Examine with a TestHost()
 * and the expected extensions, and compares the report's places, verdict, text and JSON. The
 * callbacks point back into the FakeMachine and look things up when called, so a test may change
 * the machine and examine it again with the same callbacks. The last tests also call the parsers
 * for origin patterns, add-on IDs and version stamps directly.
 */
#include "app/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brantel::app {
namespace {

using platform::Browser;
using platform::HostLookup;
using platform::RegistryRoot;
using platform::RegistryView;

// The slash at the end belongs to the origin: the case "origin without the slash" shows that an
// entry lacking it is refused.
constexpr char kOrigin[] =
    "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// The manifest below lies in the same folder as this program; the tests that give no expected
// origins rely on that, because Examine then looks beside the program.
constexpr char kProgram[] = "/opt/b/brantel";
constexpr char kManifest[] = "/opt/b/com.korvane.brantel.json";

class FakePrograms : public platform::BrowserPrograms {
 public:
  // A browser absent from the map counts as not installed. Examine still lists it in the report,
  // but it has no say in the verdict.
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
  // System() hands out a pointer to this member, so the FakeMachine must stay in place and outlive
  // the callbacks.
  FakePrograms programs;
  // The keys are the paths links end at. Text stored under a path that is also in `links` stays
  // hidden, because lookups follow the link first.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  // Kept apart from `files`, so that a program can exist and still not be executable.
  std::set<std::string> runnable;
  std::map<std::string, std::string> registry;  // "HKCU\key|view" -> value
  // A program with an entry here is reported as another copy when it is not the running one;
  // without an entry it is just another program.
  std::map<std::string, std::string> versions;  // stamped in program files
  // Set this before calling System(): `relative_paths` takes its value at that moment, while the
  // lookups read the flag at each call.
  bool windows = false;
  // The profile folder from the latest lookups call; each call overwrites it.
  std::string profile_seen;

  // Follows links until a path that is none. The user's link to /opt/b/com.korvane.brantel.json
  // takes one step; the second round finds no link there and returns that path.
  std::string Resolve(std::string path) const {
    // The bound ends a ring of links, which would otherwise loop forever; after eight steps the
    // path reached is returned as it is.
    for (int i = 0; i < 8; ++i) {
      auto it = links.find(path);
      if (it == links.end()) return path;
      path = it->second;
    }
    return path;
  }

  // Builds the key of the `registry` map, with the view as a suffix: the current user's default
  // view gives "HKCU\key|" and the machine's 32-bit view "HKLM\key|32". The tests fill the map
  // through it too, so both sides agree on the spelling.
  static std::string RegName(RegistryRoot root, RegistryView view,
                             std::string_view key) {
    return std::string(root == RegistryRoot::kLocalMachine ? "HKLM\\"
                                                           : "HKCU\\") +
           std::string(key) + "|" +
           (view == RegistryView::k32   ? "32"
            : view == RegistryView::k64 ? "64"
                                        : "");
  }

  // Wires the callbacks to this object. They capture `this`, so a copy of the FakeMachine would
  // not be seen by callbacks taken from the first one.
  DoctorDeps System() {
    DoctorDeps deps;
    deps.programs = &programs;
    // Gives the places in the order the browser searches them, user before machine. The tests
    // index `places` by this order, so a change here moves their expectations.
    deps.lookups =
        [this](Browser browser, std::string_view host,
               std::string_view profile) -> Result<std::vector<HostLookup>> {
      profile_seen = profile;
      std::string name = std::string(host) + ".json";
      std::string b(platform::BrowserName(browser));
      std::vector<HostLookup> out;
      if (windows) {
        // Three places on Windows: the current user's key, then the machine's in the 32-bit view,
        // then in the 64-bit view.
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
          // The same text that names the value in `registry`, so a report shows the key a test has
          // set.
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
      // Index 0 is the user's place and index 1 the machine's.
      return std::vector<HostLookup>{user, machine};
    };
    // Tells one step only and does not ask whether the target exists. Together with `exists`,
    // which follows the link to its end, this is how a dangling link can be told from an empty
    // place.
    deps.link_target =
        [this](std::string_view p) -> std::optional<std::string> {
      auto it = links.find(std::string(p));
      if (it == links.end()) return std::nullopt;
      return it->second;
    };
    deps.exists = [this](std::string_view p) {
      return files.count(Resolve(std::string(p))) > 0;
    };
    // The size argument is ignored: the fake returns the whole text.
    deps.read_file = [this](std::string_view p, size_t) -> Result<std::string> {
      auto it = files.find(Resolve(std::string(p)));
      if (it == files.end()) return Fail("open " + std::string(p) + ": gone");
      return it->second;
    };
    deps.is_executable = [this](std::string_view p) {
      return runnable.count(Resolve(std::string(p))) > 0;
    };
    // Compares where the two paths end, so a link and its target are the same file. Neither has to
    // exist.
    deps.same_file = [this](std::string_view a, std::string_view b) {
      return Resolve(std::string(a)) == Resolve(std::string(b));
    };
    deps.program_version =
        [this](std::string_view p) -> std::optional<std::string> {
      auto it = versions.find(Resolve(std::string(p)));
      if (it == versions.end()) return std::nullopt;
      return it->second;
    };
    deps.relative_paths = windows;
    deps.read_registry =
        [this](RegistryRoot root, RegistryView view,
               std::string_view key) -> Result<std::optional<std::string>> {
      auto it = registry.find(RegName(root, view, key));
      // A key that is not there is a success without a value, so the doctor can report "nothing"
      // and not "unreadable".
      if (it == registry.end()) return std::optional<std::string>();
      // A marker a test puts in as the value, to make reading that key fail.
      if (it->second == "(denied)") return Fail("Access is denied.");
      return std::optional<std::string>(it->second);
    };
    deps.log_file = [] { return Result<std::string>("log.txt"); };
    deps.printers = [] {
      return Result<std::vector<std::string>>(std::vector<std::string>{"P1"});
    };
    // Fails in all tests that use this machine, while several of them expect `ok` to be true: a
    // failed port listing is shown in the report but does not change the verdict.
    deps.serial_ports = [] {
      return Result<std::vector<std::string>>(Fail("no ports today"));
    };
    return deps;
  }
};

host::Host TestHost() {
  host::Host h;
  h.app_name = "com.korvane.brantel";
  // The program a manifest's "path" is compared with.
  h.exec_name = kProgram;
  h.app_type = "stdio";
  // The origins used as the last resort, when none are given and no manifest lies beside the
  // program.
  h.allowed_exts = std::vector<std::string>{kOrigin};
  return h;
}

// `text` with the first `from` replaced by `to`.
std::string Replaced(std::string text, std::string_view from,
                     std::string_view to) {
  // A text that is not found fails the test, but the test goes on; the check before `replace` is
  // needed because `replace` throws for a position past the end.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The part should bring its own comma and blank, or what remains is no longer JSON and the test
// would see "bad_json" instead of its own case.
std::string Without(std::string text, std::string_view part) {
  return Replaced(std::move(text), part, "");
}

// Writes a manifest member by member. `name` is put in quotes here, but `path` and `type` are raw
// JSON, so a caller can pass 7 for a number; `list` is a whole member with its key. An empty
// `path` or `list` leaves that member out.
std::string Manifest(
    std::string name = "com.korvane.brantel",
    std::string path = "\"/opt/b/brantel\"", std::string type = "\"stdio\"",
    std::string list = std::string("\"allowed_origins\": [\"") + kOrigin +
                       "\"]") {
  std::string text = "{\"name\": \"" + name + "\", \"description\": \"d\"";
  if (!path.empty()) text += ", \"path\": " + path;
  text += ", \"type\": " + type;
  if (!list.empty()) text += ", " + list;
  return text + "}";
}

// Each case starts from a healthy installation and breaks one thing in it, so the state found can
// be put down to that change alone.
TEST(Doctor, EachBrokenInstallationIsNamed) {
  struct Case {
    std::string label;
    std::function<void(FakeMachine&)> setup;
    std::string state;
    std::string detail;
  };
  // Where Chromium looks in the user's folder. In the healthy machine this is a link to kManifest,
  // not a file.
  const std::string user = "/home/u/Chromium/com.korvane.brantel.json";
  // The details name the file the link leads to, not the link itself.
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
      {"name Chromium does not take",
       [](FakeMachine& f) { f.files[kManifest] = Manifest("Com.korvane"); },
       "wrong_name",
       m + ": \"name\" is \"Com.korvane\", not \"com.korvane.brantel\""},
      {"description absent",
       [](FakeMachine& f) {
         // Takes the comma out with the member, so the manifest still parses.
         f.files[kManifest] = Without(Manifest(), "\"description\": \"d\", ");
       },
       "no_description", m + ": \"description\" is missing"},
      {"description empty",
       [](FakeMachine& f) {
         // The first "d" in quotes is the description's value: in the key "description" the d is
         // followed by more letters.
         f.files[kManifest] = Replaced(Manifest(), "\"d\"", "\"\"");
       },
       "no_description", m + ": \"description\" is empty"},
      {"path absent",
       [](FakeMachine& f) {
         f.files[kManifest] = Manifest("com.korvane.brantel", "");
       },
       "no_path", m + ": \"path\" is missing"},
      {"path not a text",
       [](FakeMachine& f) {
         // A bare 7, which is valid JSON of the wrong type; the detail differs from that of an
         // absent path.
         f.files[kManifest] = Manifest("com.korvane.brantel", "7");
       },
       "no_path", m + ": \"path\" is not a text"},
      {"key in another case",
       [](FakeMachine& f) {
         // Keys are compared with their case, so "Path" leaves "path" missing.
         f.files[kManifest] = Replaced(Manifest(), "\"path\"", "\"Path\"");
       },
       "no_path", m + ": \"path\" is missing"},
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
         // Exists and can be run but carries no version, which makes it "other_program".
         f.files["/usr/bin/other"] = "";
         f.runnable.insert("/usr/bin/other");
         f.files[kManifest] =
             Manifest("com.korvane.brantel", "\"/usr/bin/other\"");
       },
       "other_program",
       m + ": \"path\" /usr/bin/other is not this program (/opt/b/brantel)"},
      {"path another copy",
       [](FakeMachine& f) {
         f.files["/srv/brantel"] = "";
         f.runnable.insert("/srv/brantel");
         // The version is what turns this case into "other_copy". The browser does find a host
         // there, so the verdict stays good.
         f.versions["/srv/brantel"] = "1.1.0";
         f.files[kManifest] =
             Manifest("com.korvane.brantel", "\"/srv/brantel\"");
       },
       "other_copy",
       m + ": the browser starts another copy, /srv/brantel, version 1.1.0"},
      {"relative path",
       [](FakeMachine& f) {
         // Refused because `relative_paths` is false here; with it set, the path is taken from the
         // manifest's folder.
         f.files[kManifest] = Manifest("com.korvane.brantel", "\"brantel\"");
       },
       "relative_path", m + ": \"path\" brantel is not an absolute path"},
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
       "bad_origins", m + ": \"allowed_origins\" is missing"},
      {"origin not allowed",
       [](FakeMachine& f) {
         // Changes the first eight letters of the ID to eight others from a to p, so the entry
         // remains a well-formed origin that simply is not the expected one.
         f.files[kManifest] = Replaced(Manifest(), "abcdefgh", "ponmlkji");
       },
       "origins_missing",
       m + ": \"allowed_origins\" lacks " + std::string(kOrigin)},
      // One entry Chromium cannot read drops the whole manifest, even when
      // another lets the extension in.
      {"origin without the slash",
       [](FakeMachine& f) {
         // The first quote and bracket in the text close the origin list, so this adds a second
         // entry behind the healthy one.
         f.files[kManifest] =
             Replaced(Manifest(), "\"]", "\", \"chrome-extension://abc\"]");
       },
       "bad_origins",
       m + ": \"allowed_origins\" holds \"chrome-extension://abc\": no \"/\" "
           "after the extension ID; Chromium drops the manifest"},
      {"wildcard origin",
       [](FakeMachine& f) {
         f.files[kManifest] =
             Replaced(Manifest(), "\"]", "\", \"chrome-extension://*/\"]");
       },
       "bad_origins",
       m + ": \"allowed_origins\" holds \"chrome-extension://*/\": a "
           "wildcard: one extension only; Chromium drops the manifest"},
      {"origin not a text",
       [](FakeMachine& f) {
         f.files[kManifest] = Replaced(Manifest(), "\"]", "\", 7]");
       },
       "bad_origins",
       m + ": \"allowed_origins\" holds an entry that is not a text"},
      // What Chromium reads although strict JSON would not.
      {"byte-order mark and comments",
       [](FakeMachine& f) {
         // The newline ends the comment; without it the whole manifest would be part of that
         // comment. The second comment holds a quoted text, which must not be taken for a key.
         f.files[kManifest] =
             "\xEF\xBB\xBF// written by hand\n" +
             Replaced(Manifest(), "\"type\"", "/* \"x\" */ \"type\"");
       },
       "ok", ""},
      {"origin as a pattern",
       [](FakeMachine& f) {
         // Capital letters are folded to small ones and the path after the ID is ignored, so this
         // pattern covers kOrigin.
         f.files[kManifest] =
             Replaced(Manifest(), kOrigin,
                      "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/*");
       },
       "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMachine f;
    f.programs.installed[Browser::kChromium] = "/usr/bin/chromium";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    f.files[kManifest] = Manifest();
    f.links[user] = kManifest;
    // Must come after the healthy state is set up, or that would overwrite what the case breaks.
    c.setup(f);
    DoctorDeps deps = f.System();

    // The first list holds the expected origins, the second the Firefox add-on IDs. Giving an
    // origin keeps Examine from taking the expected ones from the manifest under test.
    DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, deps);

    // The report lists browsers that are not installed as well, in a fixed order. These assertions
    // guard the indexes used below; a failure ends the whole test, not just this case.
    ASSERT_EQ(report.browsers.size(), 8u);
    const BrowserReport& chromium = report.browsers[3];
    ASSERT_EQ(chromium.name, "Chromium");
    ASSERT_EQ(chromium.places.size(), 2u);
    EXPECT_EQ(chromium.places[0].state, c.state);
    EXPECT_EQ(chromium.places[0].detail, c.detail);
    // Another copy counts as found because the browser can start it, although it is not the
    // program running the doctor.
    bool found = c.state == "ok" || c.state == "other_copy";
    EXPECT_EQ(chromium.finds_host, found);
    // Only Chromium is installed: it alone decides.
    EXPECT_EQ(report.ok, found);
    std::string text = DoctorText(report);
    // The text shows the state and adds a colon and the detail only when there is one.
    EXPECT_NE(text.find(c.state + (c.detail.empty() ? "" : ": " + c.detail)),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(found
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
  // Taken once for the three examinations below; later changes to `f` are seen through it.
  DoctorDeps deps = f.System();

  // A dangling link in the user's folder: the browser goes on to the
  // machine's, which is healthy.
  f.links[user] = "/nowhere";
  f.links[machine] = kManifest;
  DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, deps);
  const BrowserReport& b = report.browsers[3];
  EXPECT_EQ(b.places[0].state, "dangling_link");
  EXPECT_FALSE(b.places[0].used);
  EXPECT_TRUE(b.places[1].used);
  EXPECT_TRUE(b.finds_host);
  EXPECT_TRUE(report.ok);

  // A broken manifest in the user's folder hides the healthy one.
  f.files[user] = "{";
  // With the link still there, reading the user's path would lead to /nowhere and miss the new
  // file.
  f.links.erase(user);
  report = Examine(TestHost(), {{kOrigin}, {}}, deps);
  EXPECT_EQ(report.browsers[3].places[0].state, "bad_json");
  EXPECT_TRUE(report.browsers[3].places[0].used);
  // Places behind the deciding one are examined and reported too; being healthy there does not
  // help.
  EXPECT_EQ(report.browsers[3].places[1].state, "ok");
  EXPECT_FALSE(report.browsers[3].finds_host);
  EXPECT_FALSE(report.ok);

  // A browser that is not installed does not count.
  f.programs.installed.clear();
  // The broken manifest is still in place, yet with no browser installed there is nothing that
  // could fail.
  report = Examine(TestHost(), {{kOrigin}, {}}, deps);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(DoctorText(report).ends_with(
      "\nNo browser of the family seems installed.\n"));
}

TEST(Doctor, RegistryKeysNameTheManifest) {
  const std::string key = "Software\\Microsoft Edge\\com.korvane.brantel";
  const std::string file = "C:\\b\\com.korvane.brantel.json";
  struct Case {
    std::string label;
    std::map<std::string, std::string> values;
    // One state for each place, in the order of the lookups: the current user's, the machine's
    // 32-bit, the machine's 64-bit.
    std::vector<std::string> states;
    bool finds;
  };
  const std::string cu = FakeMachine::RegName(RegistryRoot::kCurrentUser,
                                              RegistryView::kDefault, key);
  const std::string lm32 =
      FakeMachine::RegName(RegistryRoot::kLocalMachine, RegistryView::k32, key);
  const std::string lm64 =
      FakeMachine::RegName(RegistryRoot::kLocalMachine, RegistryView::k64, key);
  // A value that names a missing or relative file ends the search, even with a healthy manifest
  // behind it. A key that cannot be read does not: with the user's key denied, the manifest from
  // the 32-bit view is used.
  const Case cases[] = {
      {"nothing", {}, {"nothing", "nothing", "nothing"}, false},
      {"64-bit view", {{lm64, file}}, {"nothing", "nothing", "ok"}, true},
      {"user before machine",
       {{cu, "C:\\gone.json"}, {lm32, file}},
       {"manifest_missing", "ok", "nothing"},
       false},
      // The browser stops at a value that is not an absolute path.
      {"relative value",
       {{cu, "b\\com.korvane.brantel.json"}, {lm32, file}},
       {"relative_manifest", "ok", "nothing"},
       false},
      {"unreadable key is passed over",
       {{cu, "(denied)"}, {lm32, file}},
       {"unreadable", "ok", "nothing"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMachine f;
    // Comes before System(), which copies the flag into `relative_paths`.
    f.windows = true;
    f.programs.installed[Browser::kEdge] = "C:\\msedge.exe";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    f.files[file] = Manifest();
    f.registry = c.values;
    DoctorDeps deps = f.System();

    DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, deps);

    const BrowserReport& edge = report.browsers[4];
    std::vector<std::string> states;
    for (const PlaceReport& p : edge.places) states.push_back(p.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(edge.finds_host, c.finds);
    EXPECT_EQ(report.ok, c.finds);
  }
}

// (Slashes: the test's path functions are Linux's.)
TEST(Doctor, WindowsTakesARelativePathFromTheManifestsFolder) {
  FakeMachine f;
  f.windows = true;
  f.programs.installed[Browser::kChrome] = "C:\\chrome.exe";
  f.files["C:/b/brantel.exe"] = "";
  f.runnable.insert("C:/b/brantel.exe");
  // The bare name is joined to the folder of m.json, C:/b, and gives C:/b/brantel.exe.
  f.files["C:/b/m.json"] = Manifest("com.korvane.brantel", "\"brantel.exe\"");
  f.registry[FakeMachine::RegName(
      RegistryRoot::kCurrentUser, RegistryView::kDefault,
      "Software\\Google Chrome\\com.korvane.brantel")] = "C:/b/m.json";
  DoctorDeps deps = f.System();
  host::Host h = TestHost();
  // Has to equal the joined path, or the program found would not be this one and the state not
  // "ok".
  h.exec_name = "C:/b/brantel.exe";

  DoctorReport report = Examine(h, {{kOrigin}, {}}, deps);

  EXPECT_EQ(report.browsers[0].places[0].state, "ok");
  EXPECT_TRUE(report.ok);
}

// Firefox's reading: what it passes over for the next place, what stops
// it, and each add-on on its own.
TEST(Doctor, FirefoxReadsOnPastWhatItCannotUse) {
  const std::string user = "/home/u/Firefox/com.korvane.brantel.json";
  const std::string machine = "/etc/Firefox/com.korvane.brantel.json";
  // A healthy manifest in which the add-on list, given as a raw JSON array, stands in place of the
  // origins.
  auto doc = [](std::string list) {
    return Manifest("com.korvane.brantel", "\"/opt/b/brantel\"", "\"stdio\"",
                    "\"allowed_extensions\": " + list);
  };
  struct Case {
    std::string label;
    std::optional<std::string> user;  // nullopt: no file
    std::vector<std::string> ids;
    std::string user_state;
    // Whether the search went on to the machine's manifest, which is healthy and allows a@b.
    bool machine_used;
    // True when the expected add-ons are all served, be it from different places. In "add-ons
    // split" the user's manifest serves c@d and the machine's a@b, so Firefox finds the host
    // although the user's place is reported as "origins_missing".
    bool finds;
  };
  const Case cases[] = {
      {"user healthy", doc("[\"a@b\"]"), {"a@b"}, "ok", false, true},
      {"nothing", std::nullopt, {"a@b"}, "nothing", true, true},
      {"does not parse", "{", {"a@b"}, "bad_json", true, true},
      // Firefox skips a byte-order mark, but no comment.
      {"byte-order mark",
       "\xEF\xBB\xBF" + doc("[\"a@b\"]"),
       {"a@b"},
       "ok",
       false,
       true},
      {"comment", "// x\n" + doc("[\"a@b\"]"), {"a@b"}, "bad_json", true, true},
      {"wrong name",
       Replaced(doc("[\"a@b\"]"), "brantel\"", "other\""),
       {"a@b"},
       "wrong_name",
       true,
       true},
      {"wrong type",
       Replaced(doc("[\"a@b\"]"), "stdio", "pkcs11"),
       {"a@b"},
       "wrong_type",
       true,
       true},
      {"description absent",
       Without(doc("[\"a@b\"]"), "\"description\": \"d\", "),
       {"a@b"},
       "no_description",
       true,
       true},
      {"lacks the add-on",
       doc("[\"c@d\"]"),
       {"a@b"},
       "origins_missing",
       true,
       true},
      {"empty add-on list", doc("[]"), {"a@b"}, "bad_origins", true, true},
      // A Chrome manifest is not one for Firefox.
      {"origins instead",
       Replaced(doc("[\"a@b\"]"), "allowed_extensions", "allowed_origins"),
       {"a@b"},
       "bad_origins",
       true,
       true},
      {"add-on ID with a plus",
       doc("[\"a+x@b\", \"a@b\"]"),
       {"a@b"},
       "bad_origins",
       true,
       true},
      {"relative path",
       Replaced(doc("[\"a@b\"]"), "/opt/b/brantel", "brantel"),
       {"a@b"},
       "relative_path",
       true,
       true},
      // Past the add-on list the manifest is taken: a program that is
      // not there ends the search.
      {"program missing",
       Replaced(doc("[\"a@b\"]"), "/opt/b/", "/gone/"),
       {"a@b"},
       "path_missing",
       false,
       false},
      // Two add-ons, one in each place.
      {"add-ons split",
       doc("[\"c@d\"]"),
       {"a@b", "c@d"},
       "origins_missing",
       true,
       true},
      // Nothing expected: any add-on the manifest lists.
      {"none expected", doc("[\"c@d\"]"), {}, "ok", false, true},
      {"@name", doc("[\"@b\"]"), {"@b"}, "ok", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMachine f;
    f.programs.installed[Browser::kFirefox] = "/usr/bin/firefox";
    f.files[kProgram] = "";
    f.runnable.insert(kProgram);
    if (c.user) f.files[user] = *c.user;
    // The same in all cases, so an unusable user manifest still ends well if Firefox reads on, and
    // badly if it stops there, as in "program missing".
    f.files[machine] = doc("[\"a@b\"]");
    DoctorDeps deps = f.System();

    DoctorReport report = Examine(TestHost(), {{kOrigin}, c.ids}, deps);

    const BrowserReport& firefox = report.browsers[7];
    ASSERT_EQ(firefox.places.size(), 2u);
    EXPECT_EQ(firefox.places[0].state, c.user_state)
        << firefox.places[0].detail;
    EXPECT_EQ(firefox.places[1].used, c.machine_used);
    EXPECT_EQ(firefox.finds_host, c.finds);
    EXPECT_EQ(report.ok, c.finds);
  }
}

// An installed Firefox counts against the verdict only when an add-on is expected or something is
// registered for it.
TEST(Doctor, FirefoxWithNothingRegisteredAndNoneExpectedDoesNotFail) {
  FakeMachine f;
  f.programs.installed[Browser::kChromium] = "/usr/bin/chromium";
  f.programs.installed[Browser::kFirefox] = "/usr/bin/firefox";
  f.files[kProgram] = "";
  f.runnable.insert(kProgram);
  f.files[kManifest] = Manifest();
  f.links["/home/u/Chromium/com.korvane.brantel.json"] = kManifest;
  DoctorDeps deps = f.System();

  // With nothing given, the origin comes from kManifest beside the program. No Firefox manifest
  // lies there, so no add-on is expected.
  DoctorReport report = Examine(TestHost(), {}, deps);

  const BrowserReport& firefox = report.browsers[7];
  EXPECT_FALSE(firefox.expected);
  EXPECT_FALSE(firefox.finds_host);
  EXPECT_TRUE(report.ok);
  std::string text = DoctorText(report);
  EXPECT_NE(text.find("Firefox: installed (/usr/bin/firefox)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  => not registered, and no add-on expected\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nEvery installed browser will find the host.\n"))
      << text;

  // Once something is registered for it, it counts.
  f.files["/home/u/Firefox/com.korvane.brantel.json"] = "{";
  report = Examine(TestHost(), {}, deps);
  // The file does not even parse, but its presence is enough to make Firefox expected, and so its
  // failure counts.
  EXPECT_TRUE(report.browsers[7].expected);
  EXPECT_FALSE(report.ok);
  EXPECT_TRUE(DoctorText(report).ends_with("\nNot found by: Firefox.\n"));
}

// Follows the sources of the expected origins in their order of rank: those given, those in the
// manifest beside the program, then the built-in ones.
TEST(Doctor, WithoutAllowItExpectsWhatTheManifestsBesideTheProgramAllow) {
  const std::string other =
      "chrome-extension://ponmlkjiponmlkjiponmlkjiponmlkji/";
  const std::string firefox_manifest =
      "/opt/b/com.korvane.brantel.firefox.json";
  FakeMachine f;
  f.programs.installed[Browser::kChromium] = "/usr/bin/chromium";
  f.files[kProgram] = "";
  f.runnable.insert(kProgram);
  // Registered with --allow for another origin, not the built-in one.
  f.files[kManifest] = Replaced(Manifest(), kOrigin, other);
  f.links["/home/u/Chromium/com.korvane.brantel.json"] = kManifest;
  DoctorDeps deps = f.System();

  DoctorReport report = Examine(TestHost(), {}, deps);
  EXPECT_EQ(report.expect.origins, std::vector<std::string>{other});
  // The source is the path of the manifest the origins were read from, so a reader of the report
  // can tell why they are expected.
  EXPECT_EQ(report.expect_source.origins, kManifest);
  EXPECT_TRUE(report.browsers[3].finds_host);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(report.expect.firefox_ids.empty());

  // An origin given still counts.
  report = Examine(TestHost(), {{kOrigin}, {}}, deps);
  EXPECT_EQ(report.expect_source.origins, "--allow");
  // The manifest allows `other` alone, so the origin asked for is missing from it.
  EXPECT_FALSE(report.ok);

  // The Firefox manifest beside the program names the add-ons; an entry
  // Firefox would refuse is not expected.
  f.files[firefox_manifest] =
      Manifest("com.korvane.brantel", "\"/opt/b/brantel\"", "\"stdio\"",
               "\"allowed_extensions\": [\"a@b\", \"x+y@b\"]");
  report = Examine(TestHost(), {}, deps);
  // Of the two entries x+y@b is dropped, since a plus is not allowed in an add-on ID.
  EXPECT_EQ(report.expect.firefox_ids, std::vector<std::string>{"a@b"});
  EXPECT_EQ(report.expect_source.firefox_ids, firefox_manifest);

  // Without a manifest beside it: the built-in origins.
  f.files.erase(kManifest);
  report = Examine(TestHost(), {}, deps);
  // kOrigin now comes from TestHost()'s `allowed_exts`.
  EXPECT_EQ(report.expect.origins, std::vector<std::string>{kOrigin});
  EXPECT_EQ(report.expect_source.origins, "built in");
}

// No browser is installed here: the lookups are asked for their places all the same, which is how
// the folder reaches `profile_seen`.
TEST(Doctor, ProfileFolderGoesToTheLookups) {
  FakeMachine f;
  DoctorDeps deps = f.System();
  DoctorExpect expect;
  expect.profile = "/srv/kiosk";
  DoctorReport report = Examine(TestHost(), expect, deps);
  EXPECT_EQ(f.profile_seen, "/srv/kiosk");
  EXPECT_NE(DoctorText(report).find("Profile folder: /srv/kiosk\n"),
            std::string::npos);
  EXPECT_NE(DoctorJson(report).find("\"profile\":\"/srv/kiosk\""),
            std::string::npos);
}

// A pattern can name an extension, be valid without naming one, as "*://abcd/" is, or be an error.
// A port of "*" is taken, while a port number is refused.
TEST(Doctor, OriginPatternsAsChromiumReadsThem) {
  struct Case {
    std::string entry;
    std::string want;  // the extension; "-" for none; else "error: ..."
  };
  const Case cases[] = {
      {"chrome-extension://abcd/", "abcd"},
      {"chrome-extension://ABCD/*", "abcd"},
      {"chrome-extension://abcd/any/path", "abcd"},
      {"chrome-extension://abcd:*/", "abcd"},
      {"*://abcd/", "-"},
      {"chrome-extension://abcd", "error: no \"/\" after the extension ID"},
      {"chrome-extension://*/", "error: a wildcard: one extension only"},
      {"chrome-extension://*.abcd/", "error: a wildcard: one extension only"},
      {"<all_urls>", "error: matches every site"},
      {"chrome-extension:abcd/", "error: no \"://\" after the scheme"},
      {"https://abcd/", "error: scheme \"https\" is not taken"},
      {"chrome-extension://abcd:1/", "error: a port"},
      {"chrome-extension:///", "error: no extension ID"},
      {"abcd", "error: no scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = ChromiumOriginPattern(c.entry);
    // Two layers are unpacked: a failed result gives its message, an empty optional gives "-", and
    // otherwise the ID is shown.
    std::string shown = !got   ? "error: " + got.error().message()
                        : *got ? **got
                               : "-";
    EXPECT_EQ(shown, c.want);
  }
}

// Two forms are taken: a name with one @, where the part before it may be empty but the part after
// may not, and hex digits in braces, grouped 8-4-4-4-12. The last refused ID has eleven digits in
// its final group instead of twelve.
TEST(Doctor, FirefoxExtensionIds) {
  for (std::string_view id :
       {"a@b", "@b", "A-1.x_y@b.c", "{12345678-abcd-ABCD-1234-123456789012}"}) {
    EXPECT_TRUE(FirefoxExtensionId(id)) << id;
  }
  for (std::string_view id : {"a+x@b", "a@", "ab", "a@b@c", "a b@c",
                              "{12345678-abcd-abcd-1234-12345678901}"}) {
    EXPECT_FALSE(FirefoxExtensionId(id)) << id;
  }
}

// A stamp is the prefix, a version and a closing zero byte. Without that byte the version may have
// been cut short, so "1.2" at the end of the file is not reported.
TEST(Doctor, VersionStampIsFoundAcrossPieces) {
  std::string prefix(host::kVersionStampPrefix);
  struct Case {
    std::string label;
    std::string file;
    // How many bytes are handed over at a time. With 1, the prefix and the version are both split
    // at each byte, so the search has to carry its state from piece to piece.
    size_t piece;
    std::optional<std::string> want;
  };
  std::string filler(100, 'x');
  const Case cases[] = {
      {"whole", filler + prefix + "1.2.0" + '\0' + filler, 4096, "1.2.0"},
      {"split everywhere", filler + prefix + "1.2.0" + '\0', 1, "1.2.0"},
      // The prefix alone (as a separate text) is passed over.
      {"empty first", prefix + '\0' + filler + prefix + "2.0" + '\0', 7, "2.0"},
      {"none", filler, 3, std::nullopt},
      {"not a version", prefix + "a b" + '\0', 5, std::nullopt},
      {"cut off", filler + prefix + "1.2", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t handed = 0;
    // The search is given a reader, not the data: it calls the reader with a function that takes
    // the pieces.
    auto got = FindVersionStamp(
        [&](const std::function<bool(std::string_view)>& piece) {
          // The last piece may be shorter, because `substr` stops at the end of the text.
          for (size_t at = 0; at < c.file.size(); at += c.piece) {
            ++handed;
            // False means that no more pieces are wanted, so the reader must stop there.
            if (!piece(std::string_view(c.file).substr(at, c.piece))) return;
          }
        });
    EXPECT_EQ(got, c.want);
    // Shows that the reader was really called; otherwise the cases expecting no version would pass
    // without a byte being read.
    EXPECT_GT(handed, 0u);
  }
}

// Compares the start and the end of the JSON as exact text, so the order of the members is fixed
// as well. The other browsers in between are not checked.
TEST(Doctor, JsonCarriesTheWholeReport) {
  FakeMachine f;
  f.programs.installed[Browser::kChrome] = "/usr/bin/google-chrome";
  DoctorDeps deps = f.System();
  DoctorReport report = Examine(TestHost(), {{kOrigin}, {}}, deps);
  std::string json = DoctorJson(report);
  // What does not apply is null, such as the profile and the started program, while an empty
  // detail stays an empty text.
  EXPECT_TRUE(json.starts_with(
      std::string("{\"host\":\"com.korvane.brantel\",\"program\":\"") +
      kProgram + "\",\"profile\":null,\"origins\":[\"" + kOrigin +
      "\"],\"origins_from\":\"--allow\",\"firefox_extensions\":[],"
      "\"firefox_extensions_from\":null,\"browsers\":[{\"name\":\"Google "
      "Chrome\",\"installed\":true,\"program\":\"/usr/bin/google-chrome\","
      "\"expected\":true,\"finds_host\":false,\"starts\":null,"
      "\"starts_version\":null,\"error\":null,\"places\":[{\"scope\":\"user\","
      "\"where\":\"/home/u/Google Chrome/com.korvane.brantel.json\","
      "\"manifest\":null,\"state\":\"nothing\",\"detail\":\"\",\"used\":"
      "false},"))
      << json;
  // A list that could be read has a null error beside it; one that failed is null itself and has
  // its message in the error. The verdict is false because Chrome is installed and nothing is
  // registered for it.
  EXPECT_TRUE(json.ends_with(
      "\"log_file\":\"log.txt\",\"log_file_error\":null,\"printers\":[\"P1\"],"
      "\"printers_error\":null,\"serial_ports\":null,\"serial_ports_error\":"
      "\"no ports today\",\"ok\":false}\n"))
      << json;
}

}  // namespace
}  // namespace brantel::app
