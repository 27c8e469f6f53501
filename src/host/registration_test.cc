/*
 * Checks which steps registration and its undoing take, in what order, and what they return,
 * report and log. Nearly all tests build a FakeSystem with preset failures and stored values, take
 * their RegistrationDeps from its System(), run one operation and compare the recorded calls with
 * an expected sequence. The fake is registry, file system and log sink at once, so a step and a
 * log record that change places make a test fail. Reads are not recorded: a test sees them only by
 * what they lead to. The test of OriginsInUse works without the fake, on real files in a temporary
 * folder.
 */
#include "host/registration.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/host_fakes.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace brantel::host {
namespace {

using platform::RegistryKey;
using platform::RegistryRoot;

constexpr char kKey[] =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.korvane.brantel";
// What TargetName gives for TestHost(): the folder of exec_name, /opt/brantel, then app_name and
// ".json".
constexpr char kManifest[] = "/opt/brantel/com.korvane.brantel.json";

// Which steps fail, and with what text.
struct Failures {
  // A text set here makes that step fail at every call, whatever the key; an unset one lets it
  // succeed. To fail one key only, use the fake's fail_set or fail_read.
  std::optional<std::string> write, create, set, open, remove;
  std::optional<std::string> delete_value;
  // Counts only together with remove: the fake calls a file absent only for a removal that fails.
  bool remove_not_found = false;
  std::optional<std::string> mkdir;
};

// A registry and file system that record every call, in order, in one
// list; log records land in the same list, so the order of logging and
// closing shows too.
class FakeSystem : public platform::NativeHostRegistry, public ByteWriter {
 public:
  // Makes this object the log sink, with a constant clock. The destructor clears the sink
  // whichever fake set it last, so keep one fake alive at a time; the loops below build theirs
  // inside the body, where each is destroyed before the next is made.
  explicit FakeSystem(Failures failures = {}) : failures_(failures) {
    log::Init(this, [] { return LocalTime{}; });
  }
  // Takes the sink away, so that a later log call does not write into a destroyed object.
  ~FakeSystem() override { log::Init(nullptr, nullptr); }

  // The hooks capture this object and the registry pointer is the object itself, so the result
  // must not outlive the fake. The report hook keeps its default, LogFailure, and a reported
  // failure therefore shows up in calls as a level=ERROR record.
  RegistrationDeps System() {
    RegistrationDeps deps;
    deps.registry = this;
    deps.write_file = [this](std::string_view path, std::string_view data,
                             int mode) -> Status {
      // The mode is recorded in decimal: 0644 is 6 * 64 + 4 * 8 + 4 = 420, the number at the end
      // of the expected entries.
      calls.push_back("write " + std::string(path) + " " +
                      std::to_string(mode));
      // Kept even when the write is to fail; a second write replaces it.
      written = data;
      return Outcome(failures_.write);
    };
    deps.remove_file = [this](std::string_view path,
                              bool* not_found) -> Status {
      calls.push_back("remove " + std::string(path));
      *not_found = failures_.remove && failures_.remove_not_found;
      return Outcome(failures_.remove);
    };
    deps.make_folders = [this](std::string_view path) -> Status {
      calls.push_back("mkdir " + std::string(path));
      return Outcome(failures_.mkdir);
    };
    return deps;
  }

  Result<std::unique_ptr<RegistryKey>> CreateKey(
      RegistryRoot root, std::string_view name) override {
    // Recorded before the outcome is decided, as in every hook and key operation here, so an
    // attempt that fails is in the list too. That is how a test tells a step that failed from one
    // that was not reached.
    calls.push_back("create " + KeyPath(root, name));
    if (failures_.create) return Fail(*failures_.create);
    // The key carries its full path so that fail_set can pick it out; its own entries in calls do
    // not name it, and only the "create" or "open" entry before them does.
    return std::make_unique<Key>(this, KeyPath(root, name));
  }
  // Succeeds for a key without a value as well: only ReadDefaultValue tells whether something is
  // registered.
  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                               std::string_view name) override {
    calls.push_back("open " + KeyPath(root, name));
    if (failures_.open) return Fail(*failures_.open);
    return std::make_unique<Key>(this, KeyPath(root, name));
  }
  // Also the index into values, fail_set and fail_read, so a test must store its presets under
  // exactly this form. The key of another browser may be a file path: /c/x under the user root
  // gives HKCU\/c/x.
  std::string KeyPath(RegistryRoot root, std::string_view name) override {
    return (root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKCU\\") +
           std::string(name);
  }
  // Gives one of three outcomes that callers tell apart: a preset failure, which wins over a
  // stored value; no value; or the value. No operation of a Key changes the stored values, so a
  // read after a deletion still finds the old one.
  Result<std::optional<std::string>> ReadDefaultValue(
      RegistryRoot root, std::string_view name) override {
    if (auto it = fail_read.find(KeyPath(root, name)); it != fail_read.end()) {
      return Fail(it->second);
    }
    auto it = values.find(KeyPath(root, name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // The host name is ignored, so a test presets complete keys. With both lists left empty,
  // Chrome's own key is the only one in play.
  Result<std::vector<platform::BrowserPlace>> OtherPlaces(
      RegistryRoot root, std::string_view) override {
    return root == RegistryRoot::kLocalMachine ? machine_places : user_places;
  }
  // Gives the same name for both roots, and a preset firefox_key_error fails it for both, so the
  // look into the other scope fails as well.
  Result<std::string> FirefoxKey(RegistryRoot,
                                 std::string_view host_name) override {
    if (firefox_key_error) return Fail(*firefox_key_error);
    return "Software\\Mozilla\\NativeMessagingHosts\\" + std::string(host_name);
  }
  // FirefoxKey's failure, when it fails.
  std::optional<std::string> firefox_key_error;

  // SetDefaultValue failures by KeyPath.
  std::map<std::string, std::string> fail_set;
  // Default values as ReadDefaultValue finds them, by KeyPath.
  std::map<std::string, std::string> values;
  // ReadDefaultValue failures by KeyPath.
  std::map<std::string, std::string> fail_read;
  std::vector<platform::BrowserPlace> user_places, machine_places;

  // The log sink: records without their time field.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::string line(data.begin(), data.end());
    // Cuts everything up to and including the space before "level=". A record without that field
    // is kept whole, because npos + 1 wraps round to 0.
    line = line.substr(line.find(" level=") + 1);
    line.pop_back();  // the line feed
    calls.push_back("log " + line);
    // The full size, although the list holds a shortened line: to the logger the whole record was
    // written.
    return data.size();
  }

  // Steps and log records in the order in which they happened.
  std::vector<std::string> calls;
  std::string written;

 private:
  // Writes into the owner's list through a plain pointer, so a key must not outlive its fake.
  // Closing changes no state: a close left out or done twice shows only as a difference in calls.
  class Key : public RegistryKey {
   public:
    Key(FakeSystem* deps, std::string path) : sys_(deps), path_(path) {}
    Status SetDefaultValue(std::string_view text) override {
      sys_->calls.push_back("set " + std::string(text));
      // A failure preset for this key comes first, then the one that holds for every key.
      if (auto it = sys_->fail_set.find(path_); it != sys_->fail_set.end()) {
        return Fail(it->second);
      }
      return Outcome(sys_->failures_.set);
    }
    // There is no choice by key here: with delete_value set, the deletion fails for Chrome's key
    // and for another browser's link alike.
    Status DeleteDefaultValue() override {
      sys_->calls.push_back("delete value");
      return Outcome(sys_->failures_.delete_value);
    }
    void Close() override { sys_->calls.push_back("close"); }

   private:
    FakeSystem* sys_;
    std::string path_;
  };

  // Turns a preset text into the result of a step: no text is success.
  static Status Outcome(const std::optional<std::string>& failure) {
    if (failure) return Fail(*failure);
    return OkStatus();
  }

  Failures failures_;
};

// The root as KeyPath writes it, with a single backslash, for "create" and "open" entries; log
// records need the doubled form of LoggedKey.
std::string Hk(bool force_all) { return force_all ? "HKLM\\" : "HKCU\\"; }

// The key as the log writes it: quoted, with every backslash doubled.
std::string LoggedKey(bool force_all) {
  return std::string(force_all ? "HKLM" : "HKCU") +
         "\\\\Software\\\\Google\\\\Chrome\\\\NativeMessagingHosts"
         "\\\\com.korvane.brantel";
}

// Chrome's key is closed after its record is logged, whereas the other browsers' keys are closed
// before theirs. Both orders are pinned down, here and in the test of the links.
TEST(Install, WritesManifestThenSetsKeyValueThenLogsAndCloses) {
  for (bool force_all : {false, true}) {
    SCOPED_TRACE(force_all ? "all" : "current user");
    FakeSystem fake;
    RegistrationDeps deps = fake.System();
    Host host = TestHost();

    Status s = Install(host, force_all, deps);

    // The message is evaluated only when the assertion fails, so a success is not asked for its
    // error.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(
        fake.calls,
        (std::vector<std::string>{
            std::string("write ") + kManifest + " 420",  // 0644
            "create " + Hk(force_all) + kKey,
            std::string("set ") + kManifest,
            "log level=INFO msg=\"Installed: " + LoggedKey(force_all) + "\"",
            "close",
        }));
    EXPECT_EQ(fake.written, host.ManifestText());
  }
}

// Each failure cuts the successful sequence short at its own step, and what was done before it is
// not undone. The one step that still follows is the close after a failed "set", since that key
// was already created.
TEST(Install, StopsAtTheFirstFailureAndReturnsItsText) {
  struct Case {
    const char* name;
    Failures failures;
    std::string want_error;
    std::vector<std::string> want_calls;
  };
  // The pieces the expected lists are put together from, under HKLM because every case installs
  // machine-wide.
  const std::string write = std::string("write ") + kManifest + " 420";
  const std::string create = std::string("create HKLM\\") + kKey;
  const std::string set = std::string("set ") + kManifest;
  const Case cases[] = {
      // Nothing else is touched when the manifest cannot be written.
      {"manifest write",
       {.write = std::string("open ") + kManifest + ": Permission denied"},
       std::string("open ") + kManifest + ": Permission denied",
       {write}},
      // Machine-wide without administrator rights: the key cannot be
      // created; the manifest just written stays.
      {"key creation",
       {.create = "Access is denied."},
       "Access is denied.",
       {write, create}},
      {"setting the value",
       {.set = "The handle is invalid."},
       "The handle is invalid.",
       {write, create, set, "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake(c.failures);
    RegistrationDeps deps = fake.System();

    Status s = Install(TestHost(), /*force_all=*/true, deps);

    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want_error);
    // The caller logs the returned failure; Install logs nothing itself.
    EXPECT_EQ(fake.calls, c.want_calls);
  }
}

// The order is Chrome's value, then the manifest, then the record about Chrome's key. When that
// value cannot be read or deleted, the closing record is left out, but the manifest is still dealt
// with. A manifest that cannot be deleted does not suppress the "Uninstalled" record, since the
// value is gone by then; only the result turns false.
TEST(Uninstall, RemovesChromesValueOnlyWhenItIsOursAndReportsEveryFailure) {
  struct Case {
    const char* name;
    bool force_all;
    std::optional<std::string> value;  // Chrome's value; nullopt: none
    Failures failures;
    // Preset for Chrome's key in the scope being uninstalled; the look into the other scope finds
    // no value and so lets the manifest go.
    std::optional<std::string> read_error;
    std::vector<std::string> want_calls;
    bool want_ok;
  };
  const std::string open_user = std::string("open HKCU\\") + kKey;
  const std::string open_machine = std::string("open HKLM\\") + kKey;
  const std::string remove = std::string("remove ") + kManifest;
  // The extra text goes inside the closing quote, straight after the key; the "Kept" record uses
  // it to name the other manifest.
  auto info = [](bool force_all, const std::string& what,
                 const std::string& more = "") {
    return "log level=INFO msg=\"" + what + ": " + LoggedKey(force_all) + more +
           "\"";
  };
  // This text stands in no expected list: with remove_not_found set, the failed removal is neither
  // reported nor counted against the result.
  const std::string gone =
      std::string("remove ") + kManifest + ": No such file or directory";
  // An "open" entry is expected only where the value names kManifest. With no value, an unreadable
  // one or another manifest's path, Uninstall stops at the read and does not open the key.
  const Case cases[] = {
      {"everything there",
       false,
       kManifest,
       {},
       std::nullopt,
       {open_user, "delete value", "close", remove, info(false, "Uninstalled")},
       true},
      // Nothing registered: nothing to remove is no failure.
      {"nothing registered",
       false,
       std::nullopt,
       {.remove = gone, .remove_not_found = true},
       std::nullopt,
       {remove, info(false, "Not registered")},
       true},
      // A package's or a second installation's registration stays.
      {"value names another copy's manifest",
       true,
       "/opt/other/com.korvane.brantel.json",
       {},
       std::nullopt,
       {remove, info(true, "Kept",
                     " names another manifest: "
                     "/opt/other/com.korvane.brantel.json")},
       true},
      // Machine-wide without administrator rights.
      {"key cannot be opened",
       true,
       kManifest,
       {.open = "Access is denied."},
       std::nullopt,
       {open_machine, "log level=ERROR msg=\"Access is denied.\"", remove},
       false},
      {"value cannot be deleted",
       false,
       kManifest,
       {.delete_value = "remove /x: Permission denied"},
       std::nullopt,
       {open_user, "delete value", "close",
        "log level=ERROR msg=\"remove /x: Permission denied\"", remove},
       false},
      {"value cannot be read",
       false,
       std::nullopt,
       {},
       "readlink /x: Permission denied",
       {"log level=ERROR msg=\"readlink /x: Permission denied\"", remove},
       false},
      {"manifest cannot be deleted",
       true,
       kManifest,
       {.remove = std::string("remove ") + kManifest + ": Access is denied."},
       std::nullopt,
       {open_machine, "delete value", "close", remove,
        std::string("log level=ERROR msg=\"remove ") + kManifest +
            ": Access is denied.\"",
        info(true, "Uninstalled")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake(c.failures);
    std::string key = Hk(c.force_all) + kKey;
    // Without this entry ReadDefaultValue finds no value, which is the unregistered state.
    if (c.value) fake.values[key] = *c.value;
    if (c.read_error) fake.fail_read[key] = *c.read_error;
    RegistrationDeps deps = fake.System();

    bool ok = Uninstall(TestHost(), c.force_all, deps);

    EXPECT_EQ(fake.calls, c.want_calls);
    EXPECT_EQ(ok, c.want_ok);
  }
}

TEST(Uninstall, ReportsFailuresThroughTheSystemsReport) {
  // Nothing may be deleted: Chrome's value and Chromium's link stay.
  FakeSystem fake({.delete_value = "remove /c: Permission denied"});
  fake.user_places = {{"Chromium", "/c/com.korvane.brantel.json", true}};
  fake.values[std::string("HKCU\\") + kKey] = kManifest;
  fake.values["HKCU\\/c/com.korvane.brantel.json"] = kManifest;
  RegistrationDeps deps = fake.System();
  std::vector<std::string> reported;
  // Takes the place of LogFailure, so failures reach this list and not the log. It has to be set
  // before the run.
  deps.report = [&](const Error& e) { reported.push_back(e.message()); };

  EXPECT_FALSE(Uninstall(TestHost(), /*force_all=*/false, deps));

  // Each failure once, none logged by Uninstall itself, and no
  // "Uninstalled" record for what stayed.
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "remove /c: Permission denied",
                          "remove /c: Permission denied",
                      }));
  for (const std::string& call : fake.calls) {
    EXPECT_FALSE(call.starts_with("log level=ERROR")) << call;
    EXPECT_FALSE(call.starts_with("log level=INFO msg=\"Uninstalled")) << call;
  }
}

// Other browsers' places, as the fake's OtherPlaces hands them out.
std::vector<platform::BrowserPlace> OtherBrowsers() {
  // Each entry holds the name, the key and whether the browser is present. The absent one stands
  // in the middle, so a loop that ended there, where it should skip, would leave out Brave and be
  // noticed.
  return {
      {"Chromium", "/c/NativeMessagingHosts/com.korvane.brantel.json", true},
      {"Vivaldi", "/v/NativeMessagingHosts/com.korvane.brantel.json", false},
      {"Brave", "/b/NativeMessagingHosts/com.korvane.brantel.json", true}};
}

// Every link gets the same value, Chrome's manifest path, because one manifest serves the whole
// family; it is written once, before the first key.
TEST(Install, LinksEveryOtherBrowserThatIsPresentAfterChrome) {
  FakeSystem fake;
  fake.user_places = OtherBrowsers();
  RegistrationDeps deps = fake.System();

  Status s = Install(TestHost(), /*force_all=*/false, deps);

  ASSERT_TRUE(s) << s.error().message();
  const std::string c =
      "HKCU\\/c/NativeMessagingHosts/com.korvane.brantel.json";
  const std::string b =
      "HKCU\\/b/NativeMessagingHosts/com.korvane.brantel.json";
  auto logged = [](const std::string& key) {
    // The fake's key path, as the log quotes it.
    std::string quoted;
    // Doubles backslashes only: HKCU\/c/x becomes HKCU\\/c/x.
    for (char ch : key) {
      if (ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return "log level=INFO msg=\"Installed: " + quoted + "\"";
  };
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{
                std::string("write ") + kManifest + " 420",
                std::string("create HKCU\\") + kKey,
                std::string("set ") + kManifest,
                "log level=INFO msg=\"Installed: " + LoggedKey(false) + "\"",
                "close",
                // Vivaldi is not present: no folder is made for it.
                "create " + c,
                std::string("set ") + kManifest,
                "close",
                logged(c),
                "create " + b,
                std::string("set ") + kManifest,
                "close",
                logged(b),
            }));
}

// Follows one held-back failure through Install. Chromium's is held; Vivaldi's success first
// flushes it to the report and then logs its own record; Brave's is held in turn and, with no
// browser after it, becomes the return value.
TEST(Install, AFailingOtherBrowserIsLoggedAndTheRestGoOn) {
  FakeSystem fake;
  auto places = OtherBrowsers();
  // Present in this test, so that a success lies between the two failures.
  places[1].present = true;
  fake.user_places = places;
  for (const auto& place : places) {
    if (place.browser != "Vivaldi") {
      // Indexed by KeyPath, hence the root in front. Chrome's own key is not among them, so its
      // registration succeeds.
      fake.fail_set["HKCU\\" + place.key] = "symlink " + place.key + ": denied";
    }
  }
  RegistrationDeps deps = fake.System();

  Status s = Install(TestHost(), /*force_all=*/false, deps);

  // The first failure is logged at once (before Vivaldi's record); the
  // last is returned for the caller to log, so each appears once.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "symlink " + places[2].key + ": denied");
  std::vector<std::string> records;
  // The log records alone are compared; Brave's failure must not be among them, since it is
  // returned.
  for (const std::string& call : fake.calls) {
    if (call.starts_with("log ")) records.push_back(call);
  }
  EXPECT_EQ(
      records,
      (std::vector<std::string>{
          "log level=INFO msg=\"Installed: " + LoggedKey(false) + "\"",
          "log level=ERROR msg=\"symlink " + places[0].key + ": denied\"",
          "log level=INFO msg=\"Installed: HKCU\\\\" + places[1].key + "\"",
      }));
}

TEST(Install, RefusesAProgramPathThatCannotBeRightBeforeTouchingAnything) {
  struct Case {
    std::string path, want_error;
  };
  // The escape \xe4 ends at the "n", which is no hexadecimal digit. The byte 0xE4 opens a
  // three-byte sequence in UTF-8 and "n" cannot continue it, so the path is invalid, and the
  // message shows U+FFFD in the byte's place.
  const Case cases[] = {
      {"/opt/br\xe4ntel/brantel",
       "program path is not valid UTF-8: /opt/br\uFFFDntel/brantel"},
      // The system could not tell the path: a manifest naming no program.
      {"", "program path is unknown"},
  };
  for (const Case& c : cases) {
    for (bool force_all : {false, true}) {
      SCOPED_TRACE(c.want_error + (force_all ? " (all)" : ""));
      FakeSystem fake;
      RegistrationDeps deps = fake.System();
      Host host = TestHost();
      host.exec_name = c.path;

      Status s = Install(host, force_all, deps);

      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want_error);
      // Not even a log record: the refusal is returned and nothing else happens.
      EXPECT_TRUE(fake.calls.empty());
    }
  }
}

// Uninstall does not ask whether a browser is present: Vivaldi's link is read although it is
// marked absent, and it stays because its value differs. Brave has no value and leaves no trace in
// the calls.
TEST(Uninstall, RemovesOnlyTheOtherBrowsersLinksThatNameThisManifest) {
  FakeSystem fake;
  auto places = OtherBrowsers();
  fake.user_places = places;
  fake.values["HKCU\\" + places[0].key] = kManifest;          // ours
  fake.values["HKCU\\" + places[1].key] = "/elsewhere.json";  // not ours
  fake.values[std::string("HKCU\\") + kKey] = kManifest;
  RegistrationDeps deps = fake.System();

  EXPECT_TRUE(Uninstall(TestHost(), /*force_all=*/false, deps));

  const std::string c = "HKCU\\" + places[0].key;
  EXPECT_EQ(
      fake.calls,
      (std::vector<std::string>{
          std::string("open HKCU\\") + kKey,
          "delete value",
          "close",
          "open " + c,
          "delete value",
          "close",
          "log level=INFO msg=\"Uninstalled: HKCU\\\\" + places[0].key + "\"",
          std::string("remove ") + kManifest,
          "log level=INFO msg=\"Uninstalled: " + LoggedKey(false) + "\"",
      }));
}

// The manifest file is shared by both scopes, so removing it while the other scope names it would
// leave that registration pointing at nothing. Keeping it counts as success, and Chrome's
// "Uninstalled" record still comes last.
TEST(Uninstall, KeepsTheManifestWhileTheOtherScopeStillNamesIt) {
  struct Case {
    const char* name;
    bool force_all;
    std::string other_key;    // a key of the other scope, by KeyPath
    std::string other_value;  // its value
    std::string want_kept;    // the key the INFO record names; "" = removed
  };
  const std::string machine_link =
      "HKLM\\/etc/x/NativeMessagingHosts/com.korvane.brantel.json";
  const Case cases[] = {
      {"user uninstall, machine-wide Chrome key", false,
       std::string("HKLM\\") + kKey, kManifest, std::string("HKLM\\") + kKey},
      {"machine-wide uninstall, user's Chrome key", true,
       std::string("HKCU\\") + kKey, kManifest, std::string("HKCU\\") + kKey},
      {"user uninstall, machine-wide link of another browser", false,
       machine_link, kManifest, machine_link},
      {"other scope names another manifest", false,
       std::string("HKLM\\") + kKey, "/opt/other/com.korvane.brantel.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    // Set for every case. In the machine-wide one it belongs to the scope being uninstalled, where
    // it has no value and adds no call.
    fake.machine_places = {
        {"X", "/etc/x/NativeMessagingHosts/com.korvane.brantel.json", true}};
    fake.values[c.other_key] = c.other_value;
    // This program's own registration in the scope being uninstalled; it makes every case begin
    // with the same three calls.
    fake.values[Hk(c.force_all) + kKey] = kManifest;
    RegistrationDeps deps = fake.System();

    EXPECT_TRUE(Uninstall(TestHost(), c.force_all, deps));

    // Skips "open", "delete value" and "close" for Chrome's key, which are the same in every case;
    // what is left is the decision about the manifest and the last record.
    std::vector<std::string> tail(fake.calls.begin() + 3, fake.calls.end());
    std::string done =
        "log level=INFO msg=\"Uninstalled: " + LoggedKey(c.force_all) + "\"";
    if (c.want_kept.empty()) {
      EXPECT_EQ(tail, (std::vector<std::string>{
                          std::string("remove ") + kManifest, done}));
    } else {
      std::string quoted;
      // The key is given as KeyPath writes it, while the log doubles its backslashes:
      // HKLM\Software becomes HKLM\\Software.
      for (char ch : c.want_kept) {
        if (ch == '\\') quoted += '\\';
        quoted += ch;
      }
      EXPECT_EQ(tail,
                (std::vector<std::string>{
                    std::string("log level=INFO msg=\"Manifest kept: ") +
                        kManifest + " is still registered at " + quoted + "\"",
                    done}));
    }
  }
}

// The installed list counts only when the file parses, carries this host's name and holds a list.
// If one of these does not hold, the answer is the built-in list, not an empty one.
TEST(OriginsInUse, AreTheInstalledManifestsWhenItIsThisHostsElseTheBuiltIn) {
  testing::TempDir dir;
  Host host = TestHost();
  // The program itself need not exist: only its folder matters, as the place where TargetName
  // looks for the manifest.
  host.exec_name = dir.Path("brantel");
  const std::vector<std::string> built_in = *host.allowed_exts;
  // Well formed but different from the built-in origin, so the result shows which of the two lists
  // was used.
  const std::string other =
      "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // absent: no file
    std::vector<std::string> want;
  } cases[] = {
      {"no manifest", std::nullopt, built_in},
      {"this host's",
       R"({"name":"com.korvane.brantel","allowed_origins":[")" + other +
           R"("]})",
       {other}},
      {"another host's",
       R"({"name":"com.other.host","allowed_origins":[")" + other + R"("]})",
       built_in},
      {"not JSON", "{\"name\":", built_in},
      {"without origins", R"({"name":"com.korvane.brantel"})", built_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::RemoveFile(TargetName(host));
    // The file of the case before has been removed by now, so a case without a manifest really
    // finds none.
    if (c.manifest) {
      ASSERT_TRUE(
          platform::WriteWholeFile(TargetName(host), *c.manifest, 0644));
    }
    // An optional compared with a plain list is equal only when it holds a value, so an empty
    // result fails as well.
    EXPECT_EQ(OriginsInUse(host), c.want);
  }
}

// A profile's manifest is found by its place alone, so no "create" or "set" may appear. The
// directories "/k/p/" and "/k/p" lead to the same file, because trailing separators are dropped
// first; the folder handed to make_folders does end in one.
TEST(Profile, InstallWritesOnlyTheProfilesManifest) {
  const std::string file = "/k/p/NativeMessagingHosts/com.korvane.brantel.json";
  struct Case {
    std::string label;
    std::string dir;
    Failures failures;
    std::vector<std::string> calls;
    // Empty means that the installation is expected to succeed.
    std::string error;
  };
  const Case cases[] = {
      {"written",
       "/k/p/",
       {},
       {"mkdir /k/p/NativeMessagingHosts/", "write " + file + " 420",
        "log level=INFO msg=\"Installed: " + file + "\""},
       ""},
      {"no folder",
       "/k/p",
       {.mkdir = "mkdir /k: Permission denied"},
       {"mkdir /k/p/NativeMessagingHosts/"},
       "mkdir /k: Permission denied"},
      {"no file",
       "/k/p",
       {.write = "open " + file + ": Read-only file system"},
       {"mkdir /k/p/NativeMessagingHosts/", "write " + file + " 420"},
       "open " + file + ": Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSystem fake(c.failures);
    RegistrationDeps deps = fake.System();
    Host host = TestHost();

    Status s = InstallProfile(host, c.dir, deps);

    // A success is turned into an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(fake.calls, c.calls);
    if (c.error.empty()) EXPECT_EQ(fake.written, host.ManifestText());
  }
}

// Each outcome gives exactly two entries, the removal and one record. An absent file is logged at
// INFO and counts as success; another failure goes through the report hook, which logs it at
// ERROR, and gives false.
TEST(Profile, UninstallRemovesTheManifestOrReportsWhyNot) {
  const std::string file = "/k/p/NativeMessagingHosts/com.korvane.brantel.json";
  struct Case {
    const char* name;
    Failures failures;
    // Without the "log " that the sink puts in front; it is added in the comparison.
    std::string want_record;
    bool want_ok;
  };
  const Case cases[] = {
      {"removed", {}, "level=INFO msg=\"Uninstalled: " + file + "\"", true},
      // Already gone: no failure.
      {"absent",
       {.remove = "remove " + file + ": No such file or directory",
        .remove_not_found = true},
       "level=INFO msg=\"Not registered: " + file + "\"",
       true},
      {"refused",
       {.remove = "remove " + file + ": Permission denied"},
       "level=ERROR msg=\"remove " + file + ": Permission denied\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake(c.failures);
    RegistrationDeps deps = fake.System();

    bool ok = UninstallProfile(TestHost(), "/k/p", deps);

    EXPECT_EQ(ok, c.want_ok);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"remove " + file,
                                                    "log " + c.want_record}));
  }
}

// As kKey, without a root; the fake's FirefoxKey builds the same text from the host name.
constexpr char kFirefoxKey[] =
    "Software\\Mozilla\\NativeMessagingHosts\\com.korvane.brantel";
// Lies in the same folder as kManifest but under a name of its own, so neither browser's manifest
// overwrites the other's.
constexpr char kFirefoxManifest[] =
    "/opt/brantel/com.korvane.brantel.firefox.json";

// Firefox's key as the log writes it.
std::string LoggedFirefoxKey(bool force_all) {
  return std::string(force_all ? "HKLM" : "HKCU") +
         "\\\\Software\\\\Mozilla\\\\NativeMessagingHosts"
         "\\\\com.korvane.brantel";
}

// Has one add-on ID of each accepted form, name@domain and {GUID}.
Host FirefoxHost() {
  Host h = TestHost();
  h.firefox_exts = {"scales@example.com",
                    "{12345678-9abc-def0-1234-56789abcdef0}"};
  return h;
}

// Firefox's key is closed before the record is logged, the reverse of Chrome's own key in Install.
TEST(InstallFirefox, WritesItsOwnManifestAndPointsFirefoxsKeyAtIt) {
  for (bool force_all : {false, true}) {
    SCOPED_TRACE(force_all ? "all" : "current user");
    FakeSystem fake;
    RegistrationDeps deps = fake.System();
    Host host = FirefoxHost();

    Status s = InstallFirefox(host, force_all, deps);

    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              std::string("write ") + kFirefoxManifest + " 420",
                              "create " + Hk(force_all) + kFirefoxKey,
                              std::string("set ") + kFirefoxManifest,
                              "close",
                              "log level=INFO msg=\"Installed: " +
                                  LoggedFirefoxKey(force_all) + "\"",
                          }));
    EXPECT_EQ(fake.written, host.FirefoxManifestText());
  }
}

// A program path that cannot be used stops the run before the first call. The later failures leave
// the manifest written, the unknown home folder among them, because the key's name is asked for
// only after the write.
TEST(InstallFirefox, StopsAtTheFirstFailureAndReturnsItsText) {
  struct Case {
    const char* name;
    Failures failures;
    // Makes the lookup of the key's name fail; that lookup is not recorded, so the list then ends
    // with the write.
    std::optional<std::string> key_error;
    std::string exec_name;
    std::string want_error;
    std::vector<std::string> want_calls;
  };
  const std::string write = std::string("write ") + kFirefoxManifest + " 420";
  const std::string create = std::string("create HKCU\\") + kFirefoxKey;
  const Case cases[] = {
      {"unknown program path",
       {},
       std::nullopt,
       "",
       "program path is unknown",
       {}},
      {"program path not UTF-8",
       {},
       std::nullopt,
       "/opt/\xff/brantel",
       "program path is not valid UTF-8: /opt/\uFFFD/brantel",
       {}},
      {"manifest write",
       {.write = "open x: Permission denied"},
       std::nullopt,
       "/opt/brantel/brantel",
       "open x: Permission denied",
       {write}},
      {"no home folder",
       {},
       "$HOME is not set",
       "/opt/brantel/brantel",
       "$HOME is not set",
       {write}},
      {"key creation",
       {.create = "Access is denied."},
       std::nullopt,
       "/opt/brantel/brantel",
       "Access is denied.",
       {write, create}},
      {"setting the value",
       {.set = "The handle is invalid."},
       std::nullopt,
       "/opt/brantel/brantel",
       "The handle is invalid.",
       {write, create, std::string("set ") + kFirefoxManifest, "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake(c.failures);
    fake.firefox_key_error = c.key_error;
    RegistrationDeps deps = fake.System();
    Host host = FirefoxHost();
    host.exec_name = c.exec_name;

    Status s = InstallFirefox(host, /*force_all=*/false, deps);

    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want_error);
    EXPECT_EQ(fake.calls, c.want_calls);  // the caller logs the failure
  }
}

// Here the "Uninstalled" record follows straight after the key is closed and the manifest comes
// last, unlike in Uninstall, where the record on Chrome's key ends the run. No value, or one
// naming another manifest, is passed over without a record.
TEST(UninstallFirefox, RemovesOnlyWhatIsOursAndSaysNothingWhenNothingIsThere) {
  struct Case {
    const char* name;
    bool force_all;
    // Stored under full key paths, so that one case can register both scopes.
    std::map<std::string, std::string> values;
    Failures failures;
    // Fails the lookup for both scopes. UninstallFirefox does not report this; it goes on to the
    // manifest, and the result stays true.
    std::optional<std::string> key_error;
    std::vector<std::string> want_calls;
    // True unless a case says otherwise; only the two cases with a reported failure do.
    bool want_ok = true;
  };
  const std::string user_key = std::string("HKCU\\") + kFirefoxKey;
  const std::string machine_key = std::string("HKLM\\") + kFirefoxKey;
  const std::string remove = std::string("remove ") + kFirefoxManifest;
  auto done = [](bool force_all) {
    return "log level=INFO msg=\"Uninstalled: " + LoggedFirefoxKey(force_all) +
           "\"";
  };
  // In the cases with remove_not_found, the text "gone" must not turn up as an ERROR record. In
  // the last case there is no value either, but the removal fails for another reason, so its text
  // is reported and the result is false.
  const Case cases[] = {
      {"registered",
       false,
       {{user_key, kFirefoxManifest}},
       {},
       std::nullopt,
       {"open " + user_key, "delete value", "close", done(false), remove}},
      {"registered machine-wide",
       true,
       {{machine_key, kFirefoxManifest}},
       {},
       std::nullopt,
       {"open " + machine_key, "delete value", "close", done(true), remove}},
      // Never registered for Firefox: -u logs nothing more than before.
      {"never registered",
       false,
       {},
       {.remove = "gone", .remove_not_found = true},
       std::nullopt,
       {remove}},
      {"no home folder",
       false,
       {},
       {.remove = "gone", .remove_not_found = true},
       "$HOME is not set",
       {remove}},
      // Someone else's host under the same name.
      {"value names another manifest",
       false,
       {{user_key, "/elsewhere/com.korvane.brantel.json"}},
       {},
       std::nullopt,
       {remove}},
      {"the other scope still names the manifest",
       false,
       {{user_key, kFirefoxManifest}, {machine_key, kFirefoxManifest}},
       {},
       std::nullopt,
       {"open " + user_key, "delete value", "close", done(false),
        std::string("log level=INFO msg=\"Manifest kept: ") + kFirefoxManifest +
            " is still registered at " + LoggedFirefoxKey(true) + "\""}},
      {"value cannot be deleted",
       false,
       {{user_key, kFirefoxManifest}},
       {.delete_value = "Access is denied."},
       std::nullopt,
       {"open " + user_key, "delete value", "close",
        "log level=ERROR msg=\"Access is denied.\"", remove},
       false},
      {"manifest cannot be deleted",
       false,
       {},
       {.remove = "remove x: Permission denied"},
       std::nullopt,
       {remove, "log level=ERROR msg=\"remove x: Permission denied\""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake(c.failures);
    fake.values = c.values;
    // Set before the run, since the fake consults it at every lookup of Firefox's key.
    fake.firefox_key_error = c.key_error;
    RegistrationDeps deps = fake.System();

    bool ok = UninstallFirefox(FirefoxHost(), c.force_all, deps);

    EXPECT_EQ(fake.calls, c.want_calls);
    EXPECT_EQ(ok, c.want_ok);
  }
}

}  // namespace
}  // namespace brantel::host
