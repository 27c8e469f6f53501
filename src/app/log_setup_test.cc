/*
 * Checks where StartLog sends the process log, with an in-memory file system in place of the real
 * one. Each test prepares the texts, refusals and per-user folder of a FakeFiles, passes its
 * Places() to StartLog, logs one record through the process-wide logger and compares whole texts.
 * The fixed clock makes the records comparable byte for byte. Since the logger outlives a test
 * body, it has to be reset before the fakes it was set up with are gone.
 */
#include "app/log_setup.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/stream_fakes.h"

namespace brantel::app {
namespace {

// Must agree with kTimeText. The 45 milliseconds appear there as ".045", so the zero padding is
// checked too.
constexpr LocalTime kTime{2024, 5, 1, 9, 3, 7, 45, 0};
constexpr char kTimeText[] = "time=2024-05-01T09:03:07.045Z";

// A file system of named texts: a path opens when `openable` says so.
class FakeFiles {
 public:
  // Appends straight to a text in the map of FakeFiles, so that map must outlive the open file.
  // Adding other paths is harmless: std::map does not move its values.
  class File : public platform::AppendFile {
   public:
    // The ending is judged once, at opening, before anything is appended: "abc" counts as cut off,
    // "abc\n" and an empty text do not.
    explicit File(std::string* text)
        : text_(text),
          ended_mid_line_(!text->empty() && text->back() != '\n') {}
    Result<size_t> Write(std::span<const uint8_t> data) override {
      text_->append(data.begin(), data.end());
      return data.size();
    }
    Status Close() override { return OkStatus(); }
    bool EndedMidLine() const override { return ended_mid_line_; }

   private:
    std::string* text_;
    bool ended_mid_line_;
  };

  std::map<std::string, std::string> files;
  std::map<std::string, std::string> refusals;  // path -> failure text
  // A failure by default; a test that expects the log to reach the per-user folder must set a path
  // first.
  Result<std::string> user_file = Fail("no per-user folder: unset");
  StringWriter err;

  // The functions capture `this` and `err` is passed by address, so the FakeFiles must stay where
  // it is while the places or the logger are in use.
  LogPlaces Places() {
    LogPlaces places;
    places.open = [this](std::string_view path)
        -> Result<std::unique_ptr<platform::AppendFile>> {
      std::string p(path);
      // Refusals come before the map is touched, so a refused path leaves no entry and tests can
      // tell that no file was made.
      if (refusals.contains(p)) return Fail(refusals[p]);
      // operator[] adds an empty text for a new path, as opening for appending creates a file, and
      // keeps the text of a known one.
      return std::make_unique<File>(&files[p]);
    };
    places.user_file = [this](std::string_view name) -> Result<std::string> {
      if (!user_file) return Fail(user_file.error());
      return *user_file + "/" + std::string(name);
    };
    places.err = &err;
    places.clock = [] { return kTime; };
    return places;
  }
};

std::string Record(std::string_view rest) {
  return std::string(kTimeText) + " " + std::string(rest) + "\n";
}

class LogSetupTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the process-wide logger is reset while fs_
  // still exists.
  void TearDown() override { log::Init(nullptr, nullptr); }
  FakeFiles fs_;
};

TEST_F(LogSetupTest, TheWorkingFolderComesFirst) {
  // The per-user folder is available here, which shows that it is passed over by choice and not
  // for want of a path.
  fs_.user_file = std::string("/home/u/.local/state/brantel");
  auto file = StartLog("korvane-scale-log.txt", fs_.Places());
  ASSERT_NE(file, nullptr);
  log::Info("Parsing Command", {{"command", "ping"}});
  EXPECT_EQ(fs_.files["korvane-scale-log.txt"],
            Record("level=INFO msg=\"Parsing Command\" command=ping"));
  EXPECT_EQ(fs_.err.Text(), "");
  // Asked with contains(), since operator[] would itself create the entry.
  EXPECT_FALSE(
      fs_.files.contains("/home/u/.local/state/brantel/korvane-scale-log.txt"));
}

TEST_F(LogSetupTest, ARecordCutOffInAnEarlierRunIsEndedFirst) {
  struct Case {
    std::string name;
    std::string before;
    std::string want_before;
  };
  const std::string old_record = Record("level=INFO msg=old");
  // The first 20 characters of the old record are "time=2024-05-01T09:0", a stop inside the time
  // with no line end, so one "\n" is expected before the new record. A whole record or an empty
  // file gets nothing extra.
  const Case cases[] = {
      {"cut off", old_record.substr(0, 20), old_record.substr(0, 20) + "\n"},
      {"whole", old_record, old_record},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.files["korvane-scale-log.txt"] = c.before;
    // Replaces the logger of the previous round, whose file is already destroyed; nothing may be
    // logged between the two.
    auto file = StartLog("korvane-scale-log.txt", fs_.Places());
    ASSERT_NE(file, nullptr);
    log::Info("Parsing Command", {{"command", "ping"}});
    EXPECT_EQ(fs_.files["korvane-scale-log.txt"],
              c.want_before +
                  Record("level=INFO msg=\"Parsing Command\" command=ping"));
  }
}

TEST_F(LogSetupTest, AnUnopenableLogMovesToThePerUserFolder) {
  const std::string user_path =
      "/home/u/.local/state/brantel/korvane-scale-log.txt";
  fs_.refusals["korvane-scale-log.txt"] =
      "open korvane-scale-log.txt: is a symbolic link";
  fs_.user_file = std::string("/home/u/.local/state/brantel");
  auto file = StartLog("korvane-scale-log.txt", fs_.Places());
  ASSERT_NE(file, nullptr);
  log::Info("Parsing Command", {{"command", "ping"}});

  // The whole text is compared, so this also shows that the later INFO record does not go to
  // standard error as well.
  EXPECT_EQ(fs_.err.Text(),
            Record("level=ERROR msg=\"Unable to create and/or open log file. "
                   "Will log to " +
                   user_path +
                   ". Error: open korvane-scale-log.txt: is a symbolic "
                   "link\""));
  EXPECT_EQ(fs_.files[user_path],
            Record("level=INFO msg=\"Parsing Command\" command=ping"));
  EXPECT_FALSE(fs_.files.contains("korvane-scale-log.txt"));
}

TEST_F(LogSetupTest, WithoutAPerUserFileTheLogStaysOnStandardError) {
  const std::string error_open = Record(
      "level=ERROR msg=\"Unable to create and/or open log file. Will "
      "log to Stderr. Error: open korvane-scale-log.txt: Permission "
      "denied\"");
  struct Case {
    std::string name;
    Result<std::string> user_file;
    bool refuse_user_file;
    std::string why;
  };
  const std::string folder = "/home/u/.local/state/brantel";
  // The two ways the fallback fails: no folder can be named at all, or the folder is known but the
  // file in it does not open.
  const Case cases[] = {
      {"no folder",
       Fail("no per-user folder: neither $XDG_STATE_HOME nor "
            "$HOME is an absolute path"),
       false,
       "no per-user folder: neither $XDG_STATE_HOME nor $HOME is an absolute "
       "path"},
      {"file refused", folder, true,
       "open " + folder + "/korvane-scale-log.txt: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because `err` collects text and is compared in full below.
    FakeFiles fs;
    fs.refusals["korvane-scale-log.txt"] =
        "open korvane-scale-log.txt: Permission denied";
    if (c.refuse_user_file) {
      fs.refusals[folder + "/korvane-scale-log.txt"] =
          "open " + folder + "/korvane-scale-log.txt: not a regular file";
    }
    fs.user_file = c.user_file;
    auto file = StartLog("korvane-scale-log.txt", fs.Places());
    EXPECT_EQ(file, nullptr);
    log::Info("Parsing Command", {{"command", "ping"}});
    // Order counts: first why the working folder failed, then why the per-user file failed, then
    // the ordinary record on the same stream.
    EXPECT_EQ(fs.err.Text(),
              error_open +
                  Record("level=ERROR msg=\"Unable to open the log file in "
                         "the per-user folder. Error: " +
                         c.why + "\"") +
                  Record("level=INFO msg=\"Parsing Command\" command=ping"));
    EXPECT_TRUE(fs.files.empty());
    // This round's `fs` dies here, long before TearDown, so the logger must be reset now.
    log::Init(nullptr, nullptr);
  }
}

}  // namespace
}  // namespace brantel::app
