/*
 * Checks the browser search, the manifest lookups and the file inspection helpers against real
 * files in a temporary folder. Each test builds its files there and points environment variables
 * such as $PATH and $HOME at it, since the code under test reads the environment at the time of
 * the call. The expected paths are therefore built from the same folder, apart from the fixed
 * machine-wide ones, which are compared as text and need not exist.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/browsers.h"
#include "platform/inspect.h"
#include "testing/temp_dir.h"

namespace brantel::platform {
namespace {

class BrowsersTest : public testing::TempDirTest {
 protected:
  BrowsersTest() : TempDirTest("brantel-browsers-test") {}

  // Creates an empty file together with its parent folders. The mode is set by a separate chmod,
  // so the umask has no say in it. Names go into a shell command in single quotes and must not
  // contain one themselves.
  void Make(const std::string& name, int mode) {
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + Path(name) + "')\" && : > '" +
                      Path(name) + "'")
                         .c_str()),
              0);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  }
};

TEST_F(BrowsersTest, ProgramIsFoundInPathByAnyOfItsNames) {
  Make("a/chromium-browser", 0755);
  Make("b/chromium", 0755);
  Make("a/google-chrome-beta", 0644);  // cannot be run
  // A folder with a browser's name: it has execute permission, so only the regular-file test keeps
  // it from being found.
  ASSERT_EQ(system(("mkdir -p '" + Path("a/vivaldi") + "'").c_str()), 0);
  Make("a/firefox-esr", 0755);
  Make("b/firefox", 0755);
  // Relative entries (the working folder) are never searched.
  SetEnv("PATH", ":rel:" + Path("a") + ":" + Path("b"));
  struct Case {
    Browser browser;
    std::optional<std::string> want;
  };
  // Find also tries the vendor paths under /opt, so the nullopt cases expect Chrome Beta, Vivaldi
  // and Edge to be absent there.
  const Case cases[] = {
      // The first name of the browser's list comes first, in any folder.
      {Browser::kChromium, Path("b/chromium")},
      {Browser::kFirefox, Path("b/firefox")},
      {Browser::kChromeBeta, std::nullopt},
      {Browser::kVivaldi, std::nullopt},
      {Browser::kEdge, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(BrowserName(c.browser)));
    EXPECT_EQ(SystemBrowserPrograms().Find(c.browser), c.want);
  }
}

TEST_F(BrowsersTest, LookupsAreTheUserFolderThenTheMachineFolder) {
  // The three variables point to different folders, so each expected path also shows which one was
  // used: $HOME for Firefox, $XDG_CONFIG_HOME for Brave, $CHROME_CONFIG_HOME for the others.
  SetEnv("HOME", dir_);
  SetEnv("XDG_CONFIG_HOME", dir_ + "/xdg");
  SetEnv("CHROME_CONFIG_HOME", dir_ + "/chrome");
  const std::string file = "/com.korvane.brantel.json";
  const std::string user = "/NativeMessagingHosts" + file;
  struct Case {
    Browser browser;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Browser::kChrome,
       {dir_ + "/chrome/google-chrome" + user,
        "/etc/opt/chrome/native-messaging-hosts" + file}},
      {Browser::kChromeBeta,
       {dir_ + "/chrome/google-chrome-beta" + user,
        "/etc/opt/chrome/native-messaging-hosts" + file}},
      {Browser::kChromeDev,
       {dir_ + "/chrome/google-chrome-unstable" + user,
        "/etc/opt/chrome/native-messaging-hosts" + file}},
      {Browser::kChromium,
       {dir_ + "/chrome/chromium" + user,
        "/etc/chromium/native-messaging-hosts" + file}},
      {Browser::kEdge,
       {dir_ + "/chrome/microsoft-edge" + user,
        "/etc/opt/edge/native-messaging-hosts" + file}},
      {Browser::kBrave, {dir_ + "/xdg/BraveSoftware/Brave-Browser" + user}},
      {Browser::kVivaldi, {dir_ + "/chrome/vivaldi" + user}},
      {Browser::kFirefox,
       {dir_ + "/.mozilla/native-messaging-hosts" + file,
        "/usr/lib/mozilla/native-messaging-hosts" + file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(BrowserName(c.browser)));
    auto lookups = HostLookups(c.browser, "com.korvane.brantel");
    ASSERT_TRUE(lookups) << lookups.error().message();
    std::vector<std::string> got;
    for (const HostLookup& l : *lookups) {
      EXPECT_EQ(l.kind, HostLookup::Kind::kFile);
      // The address tells the position: the first lookup must be the user's and those after it
      // machine-wide. This needs `l` to be a reference, as a copy would never have the front's
      // address.
      EXPECT_EQ(l.machine, &l != &lookups->front());
      got.push_back(l.where);
    }
    EXPECT_EQ(got, c.want);
  }
  // With a relative $HOME and no value for the other two, no absolute folder is left to build on.
  // Chromium fails through the registry's places, Firefox through its own check of $HOME.
  SetEnv("HOME", "relative");
  SetEnv("XDG_CONFIG_HOME", std::nullopt);
  SetEnv("CHROME_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(HostLookups(Browser::kChromium, "x"));
  EXPECT_FALSE(HostLookups(Browser::kFirefox, "x"));
}

TEST_F(BrowsersTest, InspectionSeesLinksFilesAndPrograms) {
  Make("prog", 0755);
  Make("data", 0644);
  ASSERT_EQ(symlink(Path("prog").c_str(), Path("link").c_str()), 0);
  // The target does not exist, which separates helpers that read the link itself from those that
  // follow it: LinkTarget still gives "nowhere", while PathExists is false.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);

  EXPECT_EQ(LinkTarget(Path("link")), Path("prog"));
  EXPECT_EQ(LinkTarget(Path("dangling")), "nowhere");
  EXPECT_EQ(LinkTarget(Path("prog")), std::nullopt);
  EXPECT_TRUE(PathExists(Path("link")));
  EXPECT_FALSE(PathExists(Path("dangling")));
  // The link is followed to "prog". The helper of the same name in browsers_posix.cc is in an
  // unnamed namespace and cannot be the one called here.
  EXPECT_TRUE(IsExecutableFile(Path("link")));
  EXPECT_FALSE(IsExecutableFile(Path("data")));
  EXPECT_FALSE(IsExecutableFile(dir_));
  EXPECT_TRUE(SameFile(Path("link"), Path("prog")));
  EXPECT_FALSE(SameFile(Path("data"), Path("prog")));
  // Even the same path twice is not the same file when there is no file behind it.
  EXPECT_FALSE(SameFile(Path("dangling"), Path("dangling")));

  ASSERT_EQ(system(("printf 0123456789 > '" + Path("data") + "'").c_str()), 0);
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(ReadSmallFile(Path("data"), 10).value_or("(failed)"), "0123456789");
  auto big = ReadSmallFile(Path("data"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), Path("data") + ": larger than 9 bytes");
  // A folder must be refused for its type, not reported as too large or empty.
  auto folder = ReadSmallFile(dir_, 9);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open " + dir_ + ": not a regular file");
  auto missing = ReadSmallFile(Path("none"), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + Path("none") + ": No such file or directory");
}

}  // namespace
}  // namespace brantel::platform
