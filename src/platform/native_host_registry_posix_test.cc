/*
 * Tests the folder-based form of the registry, in which a key is the path of a symbolic link and
 * its default value is the link's target. Each test sets the environment variables that decide the
 * folders, then calls the registry through registry_ and checks the answer, in several tests also
 * the state on disk. The variables have to be set before the call they are meant for. Tests that
 * write do so below dir_; paths such as /x, /h and /etc are only asked for and compared.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/native_host_registry.h"
#include "testing/temp_dir.h"

namespace brantel::platform {
namespace {

// The tests pass this Windows spelling unchanged. Only its last part shows up in the expected
// paths, as the file name com.korvane.brantel.json.
constexpr char kKey[] =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.korvane.brantel";

// Runs each test in a temporary folder with HOME, XDG_CONFIG_HOME and
// CHROME_CONFIG_HOME of its own, restored afterwards.
class FolderRegistryTest : public testing::TempDirTest {
 protected:
  FolderRegistryTest() : TempDirTest("brantel-registry-test") {}

  // Reads the link itself and does not follow it, so a target that does not exist is reported all
  // the same. A missing path and an ordinary file both give "(no link)".
  static std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating NUL, so the length has to come from n.
    return n < 0 ? std::string("(no link)") : std::string(buf, n);
  }

  // The loops below change the environment between calls on this one object, so they pass only if
  // the variables are looked up anew at each call.
  NativeHostRegistry& registry_ = SystemNativeHostRegistry();
};

// The user folder comes from the first usable variable in the order CHROME_CONFIG_HOME,
// XDG_CONFIG_HOME, HOME, with "/.config" added to HOME alone. An unset or relative value of the
// first two is passed over, and so is an empty XDG_CONFIG_HOME. The machine path must stay the
// same in every row.
TEST_F(FolderRegistryTest, UserFolderComesFromXdgConfigHomeElseHome) {
  struct Case {
    // nullopt is a variable that is not set, as distinct from "", one that is set to nothing.
    std::optional<std::string> xdg, home;
    std::string want;
    // Last and with a default, so that rows which leave it out run with the variable unset.
    std::optional<std::string> chrome = std::nullopt;
  };
  const std::string tail =
      "google-chrome/NativeMessagingHosts/com.korvane.brantel.json";
  const Case cases[] = {
      {"/x", "/h", "/x/" + tail},
      {"", "/h", "/h/.config/" + tail},
      {std::nullopt, "/h", "/h/.config/" + tail},
      // Chrome's own variable comes first.
      {"/x", "/h", "/c/" + tail, "/c"},
      // Relative folders are ignored, as the XDG rules say.
      {"x", "/h", "/h/.config/" + tail},
      {"/x", "/h", "/x/" + tail, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " +
                 c.chrome.value_or("(unset)"));
    SetEnv("XDG_CONFIG_HOME", c.xdg);
    SetEnv("HOME", c.home);
    // Set in each row, even to nullopt: otherwise the "/c" of the fourth row would still win in
    // the fifth, which expects the folder under /h.
    SetEnv("CHROME_CONFIG_HOME", c.chrome);
    EXPECT_EQ(registry_.KeyPath(RegistryRoot::kCurrentUser, kKey), c.want);
    EXPECT_EQ(
        registry_.KeyPath(RegistryRoot::kLocalMachine, kKey),
        "/etc/opt/chrome/native-messaging-hosts/com.korvane.brantel.json");
  }
}

// CreateKey, OpenKey and OtherPlaces must fail alike, with the same text, when no base folder can
// be found. In the second row the relative XDG value is passed over, so the message is about HOME.
TEST_F(FolderRegistryTest, WithoutXdgConfigHomeOrHomeThereIsNoUserFolder) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"", std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME is set"},
      // A relative HOME would register under the working folder.
      {"rel/xdg", "rel/home", "$HOME is not an absolute path: \"rel/home\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetEnv("XDG_CONFIG_HOME", c.xdg);
    SetEnv("HOME", c.home);

    auto created = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
    // ASSERT ends the test here if the call succeeded, as the next line reads the error of a
    // failed result.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.want);
    auto opened = registry_.OpenKey(RegistryRoot::kCurrentUser, kKey);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.want);
    // Takes the bare host name, where the two calls above take a key name.
    auto places = registry_.OtherPlaces(RegistryRoot::kCurrentUser,
                                        "com.korvane.brantel");
    ASSERT_FALSE(places);
    EXPECT_EQ(places.error().message(), c.want);
  }
}

// FirefoxKey depends on HOME alone for the user root, so neither /x nor /c may appear in its
// result. An unset, empty or relative HOME is refused, the empty one with the same words as the
// unset one.
TEST_F(FolderRegistryTest, FirefoxLooksUnderHomeWhateverTheXdgVariables) {
  SetEnv("XDG_CONFIG_HOME", "/x");
  SetEnv("CHROME_CONFIG_HOME", "/c");
  SetEnv("HOME", dir_);
  auto user =
      registry_.FirefoxKey(RegistryRoot::kCurrentUser, "com.korvane.brantel");
  ASSERT_TRUE(user) << user.error().message();
  const std::string link =
      dir_ + "/.mozilla/native-messaging-hosts/com.korvane.brantel.json";
  EXPECT_EQ(*user, link);
  // An absolute name comes back from KeyPath as it is. That is why the result of FirefoxKey can be
  // passed on as a key name to CreateKey and ReadDefaultValue.
  EXPECT_EQ(registry_.KeyPath(RegistryRoot::kCurrentUser, *user), link);
  auto machine =
      registry_.FirefoxKey(RegistryRoot::kLocalMachine, "com.korvane.brantel");
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_EQ(*machine,
            "/usr/lib/mozilla/native-messaging-hosts/com.korvane.brantel.json");

  // The key is a link like the others: made with its folders, read, removed.
  auto key = registry_.CreateKey(RegistryRoot::kCurrentUser, *user);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(
      (*key)->SetDefaultValue("/opt/b/com.korvane.brantel.firefox.json"));
  EXPECT_EQ(ReadLink(link), "/opt/b/com.korvane.brantel.firefox.json");
  auto value = registry_.ReadDefaultValue(RegistryRoot::kCurrentUser, *user);
  // Two conditions: the read succeeded, and there was a value. A missing link would meet the first
  // but not the second.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "/opt/b/com.korvane.brantel.firefox.json");
  ASSERT_TRUE((*key)->DeleteDefaultValue());
  EXPECT_EQ(ReadLink(link), "(no link)");

  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  const Case refused[] = {
      {std::nullopt, "$HOME is not set"},
      {"", "$HOME is not set"},
      {"rel/home", "$HOME is not an absolute path: \"rel/home\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.want);
    SetEnv("HOME", c.home);
    auto none =
        registry_.FirefoxKey(RegistryRoot::kCurrentUser, "com.korvane.brantel");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), c.want);
  }
}

// Browsers that are absent are listed too, just without the present flag, so the whole list of six
// and its order can be compared.
TEST_F(FolderRegistryTest, OtherBrowsersArePresentWhenTheirFolderExists) {
  SetEnv("HOME", dir_);
  SetEnv("XDG_CONFIG_HOME", dir_ + "/xdg");
  SetEnv("CHROME_CONFIG_HOME", dir_ + "/chrome");
  // Brave gets a folder under both bases, yet its key must be the one under /xdg. The quotes keep
  // dir_ one word for the shell.
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/chrome/chromium' '" + dir_ +
                    "/xdg/BraveSoftware/Brave-Browser' '" + dir_ +
                    "/chrome/BraveSoftware/Brave-Browser'")
                       .c_str()),
            0);
  // No browser's program is installed.
  SetEnv("PATH", dir_ + "/no-programs");

  auto places =
      registry_.OtherPlaces(RegistryRoot::kCurrentUser, "com.korvane.brantel");

  ASSERT_TRUE(places) << places.error().message();
  std::vector<std::string> got;
  for (const BrowserPlace& p : *places) {
    // One string per place lets a single comparison cover name, key, flag and order.
    got.push_back(p.browser + " " + p.key + (p.present ? " present" : ""));
    EXPECT_EQ(registry_.KeyPath(RegistryRoot::kCurrentUser, p.key), p.key);
  }
  const std::string tail = "/NativeMessagingHosts/com.korvane.brantel.json";
  const std::string chrome = dir_ + "/chrome/";
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "Google Chrome Beta " + chrome + "google-chrome-beta" + tail,
                "Google Chrome Dev " + chrome + "google-chrome-unstable" + tail,
                "Chromium " + chrome + "chromium" + tail + " present",
                "Microsoft Edge " + chrome + "microsoft-edge" + tail,
                "Vivaldi " + chrome + "vivaldi" + tail,
                // Brave reads the XDG folder, whatever Chrome's says.
                "Brave " + dir_ + "/xdg/BraveSoftware/Brave-Browser" + tail +
                    " present",
            }));

  auto machine =
      registry_.OtherPlaces(RegistryRoot::kLocalMachine, "com.korvane.brantel");
  // The machine folders lie outside dir_, so the test compares their keys but not their present
  // flags.
  ASSERT_TRUE(machine);
  // Must be an ASSERT: the lines below index both elements.
  ASSERT_EQ(machine->size(), 2u);
  EXPECT_EQ((*machine)[0].key,
            "/etc/chromium/native-messaging-hosts/com.korvane.brantel.json");
  EXPECT_EQ((*machine)[1].key,
            "/etc/opt/edge/native-messaging-hosts/com.korvane.brantel.json");
}

// With no browser folder made, a present flag can come only from an executable file in a folder of
// PATH.
TEST_F(FolderRegistryTest, OtherBrowsersArePresentWhenTheirProgramIsInstalled) {
  // Installed, never run: no folder of their own yet.
  SetEnv("HOME", dir_);
  // With both variables unset the base is dir_/.config, which this test does not create.
  SetEnv("XDG_CONFIG_HOME", std::nullopt);
  SetEnv("CHROME_CONFIG_HOME", std::nullopt);
  // touch creates files without execute permission, and chmod leaves out microsoft-edge on
  // purpose. The steps are joined by &&, so a failure of one fails the ASSERT.
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/bin' '" + dir_ + "/usr/bin' && " +
                    "touch '" + dir_ + "/usr/bin/chromium' '" + dir_ +
                    "/bin/brave-browser' '" + dir_ +
                    "/bin/microsoft-edge' && chmod +x '" + dir_ +
                    "/usr/bin/chromium' '" + dir_ + "/bin/brave-browser'")
                       .c_str()),
            0);
  // Replaced only now, as mkdir, touch and chmod were found through the old PATH. Chromium is in
  // the second folder alone, so the search has to go on past the first.
  SetEnv("PATH", dir_ + "/bin:" + dir_ + "/usr/bin");

  auto places =
      registry_.OtherPlaces(RegistryRoot::kCurrentUser, "com.korvane.brantel");

  ASSERT_TRUE(places) << places.error().message();
  std::vector<std::string> present;
  for (const BrowserPlace& p : *places) {
    if (p.present) present.push_back(p.browser);
  }
  // Edge's file cannot be run: not a program.
  EXPECT_EQ(present, (std::vector<std::string>{"Chromium", "Brave"}));
}

// The value is the text of the target, read without opening it: the manifest under /opt/a is never
// created here.
TEST_F(FolderRegistryTest, DefaultValueIsTheLinksTarget) {
  SetEnv("XDG_CONFIG_HOME", dir_ + "/config");
  // This variable would take precedence over XDG_CONFIG_HOME, so it has to be unset for the link
  // to land under /config.
  SetEnv("CHROME_CONFIG_HOME", std::nullopt);
  auto none = registry_.ReadDefaultValue(RegistryRoot::kCurrentUser, kKey);
  ASSERT_TRUE(none) << none.error().message();
  // A missing link is a successful read without a value, not an error.
  EXPECT_EQ(*none, std::nullopt);

  auto key = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE((*key)->SetDefaultValue("/opt/a/com.korvane.brantel.json"));
  auto value = registry_.ReadDefaultValue(RegistryRoot::kCurrentUser, kKey);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "/opt/a/com.korvane.brantel.json");

  // An absolute key name is the link itself.
  const std::string link = dir_ +
                           "/config/google-chrome/NativeMessagingHosts/"
                           "com.korvane.brantel.json";
  value = registry_.ReadDefaultValue(RegistryRoot::kCurrentUser, link);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "/opt/a/com.korvane.brantel.json");
}

TEST_F(FolderRegistryTest, LinkIsCreatedReplacedAndRemoved) {
  SetEnv("XDG_CONFIG_HOME", dir_ + "/config");
  const std::string folder =
      dir_ + "/config/google-chrome/NativeMessagingHosts";
  const std::string link = folder + "/com.korvane.brantel.json";

  // With the mask at 0 the folders get exactly the mode the registry asks for. Under a usual mask
  // of 022 a request for 0777 would also end as 0755 and go unnoticed.
  mode_t old_mask = umask(0);
  auto key = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
  // Put back before the first ASSERT, which would otherwise leave the mask at 0 for later tests
  // when it fails.
  umask(old_mask);
  ASSERT_TRUE(key) << key.error().message();
  for (const std::string& made :
       {dir_ + "/config", dir_ + "/config/google-chrome", folder}) {
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }

  // A file already in the link's place is replaced too.
  { std::ofstream(link) << "{}"; }
  ASSERT_TRUE((*key)->SetDefaultValue("/opt/a/com.korvane.brantel.json"));
  EXPECT_EQ(ReadLink(link), "/opt/a/com.korvane.brantel.json");
  // This time a link is in the way, where the first call met an ordinary file.
  ASSERT_TRUE((*key)->SetDefaultValue("/opt/b/com.korvane.brantel.json"));
  EXPECT_EQ(ReadLink(link), "/opt/b/com.korvane.brantel.json");
  (*key)->Close();

  auto opened = registry_.OpenKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE((*opened)->DeleteDefaultValue());
  EXPECT_EQ(ReadLink(link), "(no link)");
  // Deleting a link that is gone is an error, unlike reading one.
  Status again = (*opened)->DeleteDefaultValue();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "remove " + link + ": No such file or directory");
  // The folder stays, and nothing else was left in it.
  EXPECT_EQ(system(("rmdir '" + folder + "'").c_str()), 0);
}

// Puts three kinds of obstacle in the way, each under a folder of its own so that one leaves
// nothing behind for the next.
TEST_F(FolderRegistryTest, FailuresNameTheStepAndPath) {
  // A file where a folder should be.
  SetEnv("XDG_CONFIG_HOME", dir_ + "/file");
  { std::ofstream(dir_ + "/file") << "x"; }
  auto key = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_FALSE(key);
  // A bare mkdir would say "File exists" here. The expected text tells what is wrong with the
  // existing path, and names the first folder that failed, not the deeper ones.
  EXPECT_EQ(key.error().message(), "mkdir " + dir_ + "/file: Not a directory");

  // A dangling link in the folder's place.
  SetEnv("XDG_CONFIG_HOME", dir_ + "/dangling");
  ASSERT_EQ(mkdir((dir_ + "/dangling").c_str(), 0755), 0);
  // mkdir fails on a link even when its target is missing, so the message has to name the target
  // to make the cause visible.
  ASSERT_EQ(
      symlink("/nonexistent/hosts", (dir_ + "/dangling/google-chrome").c_str()),
      0);
  key = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "mkdir " + dir_ +
                "/dangling/google-chrome: dangling symbolic link to "
                "/nonexistent/hosts");

  // A folder in the link's place.
  SetEnv("XDG_CONFIG_HOME", dir_ + "/config");
  const std::string link = dir_ +
                           "/config/google-chrome/NativeMessagingHosts/"
                           "com.korvane.brantel.json";
  key = registry_.CreateKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_TRUE(key) << key.error().message();
  // Works because CreateKey makes the folders but not the link, which appears only with
  // SetDefaultValue.
  ASSERT_EQ(mkdir(link.c_str(), 0755), 0);
  Status set = (*key)->SetDefaultValue("/opt/a/com.korvane.brantel.json");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "symlink /opt/a/com.korvane.brantel.json " +
                                       link + ": Is a directory");
  // Nothing but that folder is in the link's folder: the private link
  // made for the replacement is gone.
  const std::string folder = link.substr(0, link.rfind('/'));
  // rmdir takes its arguments in order and refuses a folder that is not empty, so the outer one
  // goes only if the inner one was all it held.
  EXPECT_EQ(system(("rmdir '" + link + "' '" + folder + "'").c_str()), 0);
}

}  // namespace
}  // namespace brantel::platform
