// Folders and directory streams of the Windows build, run under wine on a
// temporary folder.
#include "platform/windows/compat.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof(base), base), 0u);
    char name[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(base, "kst", 0, name), 0u);
    DeleteFileA(name);  // the unique name becomes the folder
    root_ = name;
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  }
  void TearDown() override { remove_tree(root_); }

  std::string path(const char* name) const { return root_ + "\\" + name; }
  void touch(const char* name) const {
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  static void remove_tree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        std::string full = folder + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(full);
        } else {
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(h, &found));
      FindClose(h);
    }
    RemoveDirectoryA(folder.c_str());
  }
  static std::set<std::string> names(DIR* d) {
    std::set<std::string> all;
    while (struct dirent* e = readdir(d)) all.insert(e->d_name);
    return all;
  }

  std::string root_;
};

TEST_F(Folder, MkdirIgnoresTheModeAndRefusesAnExistingFolder) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0), 0);
  DWORD attributes = GetFileAttributesA(path("sub").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(mkdir(path("sub").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(Folder, OpendirFailuresSetErrno) {
  struct Row {
    std::string path;
    int error;
  };
  const Row rows[] = {
      {path("missing"), ENOENT},
      {path("missing\\below"), ENOTDIR},  // the folder above is missing
      {root_ + "\\" + std::string(MAX_PATH, 'a'), ENAMETOOLONG},
  };
  for (const Row& row : rows) {
    errno = 0;
    EXPECT_EQ(opendir(row.path.c_str()), nullptr) << row.path;
    EXPECT_EQ(errno, row.error) << row.path;
  }
}

TEST_F(Folder, ReaddirListsEveryEntryOnceThenEnds) {
  touch("a");
  touch(".hidden");
  ASSERT_EQ(mkdir(path("c").c_str(), 0700), 0);
  DIR* d = opendir(root_.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names(d), (std::set<std::string>{".", "..", "a", ".hidden", "c"}));
  EXPECT_EQ(readdir(d), nullptr);  // stays at the end
  EXPECT_EQ(closedir(d), 0);
}

TEST_F(Folder, EachStreamHasItsOwnEntry) {
  touch("x");
  ASSERT_EQ(mkdir(path("one").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("two").c_str(), 0700), 0);
  FILE* f = fopen(path("two\\y").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  DIR* first = opendir(path("one").c_str());
  DIR* second = opendir(path("two").c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  struct dirent* a = readdir(first);
  ASSERT_NE(a, nullptr);
  std::string kept = a->d_name;
  std::set<std::string> other = names(second);  // reads the other stream to its end
  EXPECT_EQ(other, (std::set<std::string>{".", "..", "y"}));
  EXPECT_EQ(a->d_name, kept);  // untouched by the other stream
  EXPECT_EQ(closedir(first), 0);
  EXPECT_EQ(closedir(second), 0);
}

TEST_F(Folder, NullAndUnreadStreams) {
  EXPECT_EQ(readdir(nullptr), nullptr);
  DIR* d = opendir(root_.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(closedir(d), 0);  // no search was started
  // An empty folder still lists itself and its parent.
  d = opendir(root_.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names(d), (std::set<std::string>{".", ".."}));
  closedir(d);
}

}  // namespace
