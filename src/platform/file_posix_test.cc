/*
 * Exercises the POSIX file functions against real files, links, FIFOs and folders in a temporary
 * folder. Tests prepare a path with plain system calls or streams, run the function on it, then
 * read back content, permission bits or the exact failure text. The process's umask and
 * environment also steer the results, so the tests that depend on them set them first. Several
 * tests go through steps in which a later call relies on what an earlier one left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace brantel::platform {
namespace {

class FileTest : public testing::TempDirTest {
 protected:
  FileTest() : TempDirTest("brantel-file-test") {}

  // A file that cannot be opened reads as an empty string, so an empty result does not prove that
  // the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Expects the whole text to go out in a single Write. A failed ASSERT leaves only this helper,
  // and the calling test runs on.
  static void Append(AppendFile& file, std::string_view text) {
    Result<size_t> n = file.Write(AsBytes(text));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, text.size());
  }

  // Follows symbolic links, and masks off the file type so that only permission and special bits
  // are compared.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(FileTest, AppendFileKeepsExistingLinesAndAddsAfterThem) {
  const std::string path = Path("korvane-scale-log.txt");
  { std::ofstream(path) << "old line 1\nold line 2\n"; }
  // Differs from the 0644 that the open passes, so the last check can tell whether an existing
  // file's mode was touched.
  chmod(path.c_str(), 0600);

  auto file = OpenAppendFile(path);
  ASSERT_TRUE(file) << file.error().message();
  Append(**file, "new 1\n");
  // Another writer at the end in between: appends still land at the end.
  { std::ofstream(path, std::ios::app) << "other\n"; }
  Append(**file, "new 2\n");
  ASSERT_TRUE((*file)->Close());

  EXPECT_EQ(Read(path), "old line 1\nold line 2\nnew 1\nother\nnew 2\n");
  EXPECT_EQ(Mode(path), 0600u);  // an existing file keeps its mode
}

TEST_F(FileTest, AppendFileTellsWhetherItEndedMidLine) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file yet
    bool want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false}, {"empty", "", false},
      {"whole lines", "a\nb\n", false}, {"last line cut off", "a\nb", true},
      {"one byte", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("ended.txt");
    // The cases share one path, so the previous case's file has to go for "no file" to hold
    // wherever it stands in the table.
    std::remove(path.c_str());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is opened for appending.
    if (c.before) std::ofstream(path) << *c.before;
    auto file = OpenAppendFile(path);
    ASSERT_TRUE(file) << file.error().message();
    // The answer is fixed at the open. An absent file has just been created with size 0 and so
    // counts as empty.
    EXPECT_EQ((*file)->EndedMidLine(), c.want);
  }
}

TEST_F(FileTest, AppendFileIsCreatedWith0644) {
  const std::string path = Path("new.txt");
  // With no mask the requested bits arrive unchanged. The old mask returns before the first
  // assertion, which could leave the test early.
  mode_t old_mask = umask(0);
  auto file = OpenAppendFile(path);
  umask(old_mask);
  ASSERT_TRUE(file) << file.error().message();
  Append(**file, "x\n");
  EXPECT_EQ(Read(path), "x\n");
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(FileTest, FailuresNameTheOperationAndThePath) {
  // Opening with O_CREAT makes the file but not its parent folder, so both functions fail in open.
  const std::string missing_dir = Path("no-such-dir/korvane-scale-log.txt");
  auto file = OpenAppendFile(missing_dir);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "open " + missing_dir + ": No such file or directory");

  Status written = WriteWholeFile(missing_dir, "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "open " + missing_dir + ": No such file or directory");

  auto closed = OpenAppendFile(Path("closed.txt"));
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->Close());
  // Close has set the descriptor to -1, so Write reports EBADF itself and cannot reach another
  // file that has since been given the same number.
  Result<size_t> n = (*closed)->Write(AsBytes("late"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "write " + Path("closed.txt") + ": Bad file descriptor");
}

// Whoever controls the folder must not be able to point the appends at
// another file: only a regular file is opened, and nothing else is
// created, followed or written.
TEST_F(FileTest, AppendFileRefusesLinksAndAllButRegularFiles) {
  const std::string target = Path("target");
  { std::ofstream(target) << "precious\n"; }
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // A FIFO with a reader opens at once; one without must not block.
  int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(symlink(target.c_str(), Path("to-file").c_str()), 0);
  ASSERT_EQ(symlink(Path("absent").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(Path("folder").c_str(), Path("to-folder").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", Path("to-null").c_str()), 0);

  struct Case {
    std::string path;
    std::string why;
  };
  // The texts come from three places: a link gives ELOOP, which lstat then confirms; a folder is
  // refused by open itself for writing; a FIFO with a reader and a device do open, and the file
  // type check turns them away.
  const Case cases[] = {
      {Path("to-file"), "is a symbolic link"},
      {Path("dangling"), "is a symbolic link"},
      {Path("to-folder"), "is a symbolic link"},
      {Path("to-null"), "is a symbolic link"},
      {Path("folder"), "Is a directory"},
      {Path("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = OpenAppendFile(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open " + c.path + ": " + c.why);
  }
  close(reader);
  EXPECT_EQ(Read(target), "precious\n");
  // Creating through the dangling link would have made this file.
  EXPECT_NE(access(Path("absent").c_str(), F_OK), 0);

  // No reader: refused too, at once.
  auto fifo = OpenAppendFile(Path("fifo"));
  // Without a reader, a nonblocking write-only open fails with ENXIO, so this refusal comes from
  // open and not from the type check.
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "open " + Path("fifo") + ": No such device or address");
}

TEST_F(FileTest, UserStateFileFollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> home;
    std::string want;  // a path, or the failure's text
  };
  const std::string state = dir_ + "/state";
  const std::string home = dir_ + "/home";
  const std::string no_folder =
      "no per-user folder: neither $XDG_STATE_HOME nor $HOME is an absolute "
      "path";
  const Case cases[] = {
      {state, home, state + "/brantel/korvane-scale-log.txt"},
      {state + "//", home, state + "/brantel/korvane-scale-log.txt"},
      // A relative XDG_STATE_HOME is ignored, as is an empty one.
      {"state", home, home + "/.local/state/brantel/korvane-scale-log.txt"},
      {"", home, home + "/.local/state/brantel/korvane-scale-log.txt"},
      {std::nullopt, home,
       home + "/.local/state/brantel/korvane-scale-log.txt"},
      {std::nullopt, "home", no_folder},
      {"state", std::nullopt, no_folder},
      {std::nullopt, "", no_folder},
  };
  // Later cases meet folders made by earlier ones, so this also covers folders that already exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg_state_home.value_or("(unset)") + " " +
                 c.home.value_or("(unset)"));
    SetEnv("XDG_STATE_HOME", c.xdg_state_home);
    SetEnv("HOME", c.home);
    auto path = UserStateFile("korvane-scale-log.txt");
    // Failure texts do not begin with a slash, which tells them from the expected paths.
    if (!c.want.starts_with('/')) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, c.want);
    // Cuts off the file name: only the folder is created, not the file that the path names.
    std::string folder = c.want.substr(0, c.want.rfind('/'));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // The folders made along the way are the user's alone.
  EXPECT_EQ(Mode(home + "/.local"), 0700u);
  EXPECT_EQ(Mode(home + "/.local/state/brantel"), 0700u);
}

TEST_F(FileTest, UserStateFileRefusesALinkOrFileAsItsFolder) {
  SetEnv("XDG_STATE_HOME", dir_);
  const std::string folder = dir_ + "/brantel";
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), folder.c_str()), 0);
  // mkdir reports EEXIST for a link too, so creating the folders succeeds and the lstat after it
  // has to notice the link.
  auto path = UserStateFile("korvane-scale-log.txt");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "folder " + folder + ": is a symbolic link");

  ASSERT_EQ(unlink(folder.c_str()), 0);
  { std::ofstream(folder) << "x"; }
  // A plain file gives EEXIST as well and is caught by the folder check that follows the link
  // check.
  path = UserStateFile("korvane-scale-log.txt");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "folder " + folder + ": not a folder");

  // Here the plain file is a parent. Its own mkdir passes as EEXIST, and the next one, for
  // "below", fails with ENOTDIR.
  SetEnv("XDG_STATE_HOME", folder + "/below");
  path = UserStateFile("korvane-scale-log.txt");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "create folder " + folder + "/below: Not a directory");
}

TEST_F(FileTest, WriteWholeFileCreatesWithModeOrTruncates) {
  const std::string path = Path("com.korvane.brantel.json");
  mode_t old_mask = umask(0);
  Status created = WriteWholeFile(path, "{\n  \"a\": 1\n}", 0640);
  umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Read(path), "{\n  \"a\": 1\n}");
  EXPECT_EQ(Mode(path), 0640u);

  // The new content is shorter than the old, so without truncation the tail of the first text
  // would remain after it.
  ASSERT_TRUE(WriteWholeFile(path, "{}", 0644));
  EXPECT_EQ(Read(path), "{}");
}

TEST_F(FileTest, RemoveFileTellsAbsenceFromOtherFailures) {
  const std::string path = Path("gone.json");
  { std::ofstream(path) << "x"; }
  // Starts as true so that the check proves a successful removal writes false.
  bool not_found = true;
  ASSERT_TRUE(RemoveFile(path, &not_found));
  EXPECT_FALSE(not_found);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  Status again = RemoveFile(path, &not_found);
  ASSERT_FALSE(again);
  EXPECT_TRUE(not_found);
  EXPECT_EQ(again.error().message(),
            "remove " + path + ": No such file or directory");

  // A missing folder on the path gives ENOENT just as a missing file does, so it counts as
  // absence.
  ASSERT_FALSE(RemoveFile(Path("no-such-dir/x.json"), &not_found));
  EXPECT_TRUE(not_found);

  // A folder is no file to remove, and is not absent.
  ASSERT_FALSE(RemoveFile(dir_, &not_found));
  EXPECT_FALSE(not_found);
}

}  // namespace
}  // namespace brantel::platform
