#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"

namespace brantel::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brantel-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void Append(AppendFile& file, std::string_view text) {
    Result<size_t> n = file.Write(AsBytes(text));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, text.size());
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, AppendFileKeepsExistingLinesAndAddsAfterThem) {
  const std::string path = Path("korvane-scale-log.txt");
  { std::ofstream(path) << "old line 1\nold line 2\n"; }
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

TEST_F(FileTest, AppendFileIsCreatedWith0644) {
  const std::string path = Path("new.txt");
  mode_t old_mask = umask(0);
  auto file = OpenAppendFile(path);
  umask(old_mask);
  ASSERT_TRUE(file) << file.error().message();
  Append(**file, "x\n");
  EXPECT_EQ(Read(path), "x\n");
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(FileTest, FailuresNameTheOperationAndThePath) {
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
  Result<size_t> n = (*closed)->Write(AsBytes("late"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "write " + Path("closed.txt") + ": Bad file descriptor");
}

TEST_F(FileTest, WriteWholeFileCreatesWithModeOrTruncates) {
  const std::string path = Path("com.korvane.brantel.json");
  mode_t old_mask = umask(0);
  Status created = WriteWholeFile(path, "{\n  \"a\": 1\n}", 0640);
  umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Read(path), "{\n  \"a\": 1\n}");
  EXPECT_EQ(Mode(path), 0640u);

  ASSERT_TRUE(WriteWholeFile(path, "{}", 0644));
  EXPECT_EQ(Read(path), "{}");
}

TEST_F(FileTest, RemoveFileTellsAbsenceFromOtherFailures) {
  const std::string path = Path("gone.json");
  { std::ofstream(path) << "x"; }
  bool not_found = true;
  ASSERT_TRUE(RemoveFile(path, &not_found));
  EXPECT_FALSE(not_found);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  Status again = RemoveFile(path, &not_found);
  ASSERT_FALSE(again);
  EXPECT_TRUE(not_found);
  EXPECT_EQ(again.error().message(),
            "remove " + path + ": No such file or directory");

  ASSERT_FALSE(RemoveFile(Path("no-such-dir/x.json"), &not_found));
  EXPECT_TRUE(not_found);

  // A folder is no file to remove, and is not absent.
  ASSERT_FALSE(RemoveFile(dir_, &not_found));
  EXPECT_FALSE(not_found);
}

}  // namespace
}  // namespace brantel::platform
