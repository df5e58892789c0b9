// The shared file helpers as the Windows build compiles them, run under wine.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "runtime/files.h"
#include "support/temp_folder.h"

namespace {

class TempScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_folder_reserve("kst", &reserved_);
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  }
  void TearDown() override { temp_folder_remove(root_, reserved_); }
  std::string path(const char* name) const { return root_ + "/" + name; }
  // A file last read and written hours_ago hours ago.
  void make(const char* name, int hours_ago) {
    FILE* f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    HANDLE h = CreateFileA(path(name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart -= static_cast<ULONGLONG>(hours_ago) * 3600 * 10000000;
    FILETIME then = {t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(h, nullptr, &then, &then));
    CloseHandle(h);
  }
  bool exists(const char* name) const { return GetFileAttributesA(path(name).c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::string root_;
  std::string reserved_;
};

// Windows deletes what it counts, dot names included; folders and recent
// files stay.
TEST_F(TempScan, DeletesAndCountsOldFilesOnly) {
  make("old.bin", 5);
  make(".old-hidden", 5);
  make("new.bin", 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  EXPECT_EQ(dir_count_old(root_.c_str(), 3600), 2);
  EXPECT_FALSE(exists("old.bin"));
  EXPECT_FALSE(exists(".old-hidden"));
  EXPECT_TRUE(exists("new.bin"));
  EXPECT_TRUE(exists("sub"));
  EXPECT_EQ(dir_count_old(root_.c_str(), 3600), 0);
  EXPECT_EQ(dir_count_old(path("missing").c_str(), 3600), -1);
}

}  // namespace

// A replace writes a held temporary beside the file and moves it into place:
// the Windows build holds and names it as the other builds do.
TEST_F(TempScan, ReplaceWritesTheFileWhole) {
  const std::string file = path("DB.SHA256");
  ASSERT_EQ(5, file_replace(file.c_str(), "first", 5)) << "errno " << errno;
  ASSERT_EQ(6, file_replace(file.c_str(), "second", 6)) << "errno " << errno;
  char buf[16] = {0};
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(6u, fread(buf, 1, sizeof buf, f));
  fclose(f);
  EXPECT_STREQ("second", buf);
}
