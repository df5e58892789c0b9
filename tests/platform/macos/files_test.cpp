// The macOS build's scan of the temporary folder: files not accessed within
// the limit are deleted and counted, and only "." and ".." are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "runtime/files.h"

namespace {

class MacosTempScan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro-macos-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A file last accessed age seconds ago.
  void put(const std::string& name, time_t age) const {
    ASSERT_EQ(1, file_write(path(name).c_str(), "x", 1));
    struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path(name).c_str(), times, 0));
  }

  bool exists(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(MacosTempScan, OldFilesAreDeletedAndCountedWhateverTheirName) {
  ASSERT_EQ(0, mkdir_default(path("sub").c_str()));
  ASSERT_EQ(0, mkdir_default(path(".olddir").c_str()));
  struct Entry {
    const char* name;
    time_t age;
    bool kept;
  };
  const Entry entries[] = {
      {"old1", 3000, false}, {"old2.jpg", 3000, false}, {".hidden_old", 3000, false},  {"..dots_old", 3000, false},
      {"new", 10, true},     {".hidden_new", 10, true}, {"sub/old_below", 3000, true},  // only the folder itself is
                                                                                        // scanned
  };
  for (const Entry& e : entries) put(e.name, e.age);
  EXPECT_EQ(4, dir_count_old(dir_.c_str(), 1000));
  for (const Entry& e : entries) EXPECT_EQ(e.kept, exists(e.name)) << e.name;
  EXPECT_TRUE(exists("sub"));
  EXPECT_TRUE(exists(".olddir"));
  // What is left is newer than the limit.
  EXPECT_EQ(0, dir_count_old(dir_.c_str(), 1000));
  EXPECT_EQ(2, dir_count_old(dir_.c_str(), 5));  // "new" and ".hidden_new"
  EXPECT_FALSE(exists("new"));
  EXPECT_FALSE(exists(".hidden_new"));
}

TEST_F(MacosTempScan, AFolderThatCannotBeScannedGivesMinusOne) {
  EXPECT_EQ(-1, dir_count_old(path("missing").c_str(), 0));
  EXPECT_EQ(-1, dir_count_old(nullptr, 0));
}

// A link to an old file outside the folder goes; the file it names stays.
TEST_F(MacosTempScan, ALinkIsDeletedNotItsTarget) {
  ASSERT_EQ(0, mkdir_default(path("temp").c_str()));
  put("outside", 3000);
  ASSERT_EQ(0, symlink(path("outside").c_str(), path("temp/link").c_str()));
  EXPECT_EQ(1, dir_count_old(path("temp").c_str(), 1000));
  EXPECT_FALSE(exists("temp/link"));
  EXPECT_TRUE(exists("outside"));
}

}  // namespace
