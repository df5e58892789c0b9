// Folders and directory streams of the Windows build, run under wine on a
// temporary folder.
#include "platform/windows/compat.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "support/temp_folder.h"

namespace {

// Gives each test a folder of its own and runs the POSIX-style file calls inside it. SetUp makes
// the folder with the same mkdir that is under test, so a broken mkdir fails every test here;
// TearDown removes the folder with its contents. Tests close their descriptors and streams before
// they end, because Windows does not delete a file that the C runtime still holds open.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_folder_reserve("kst", &reserved_);
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  }
  void TearDown() override { temp_folder_remove(root_, reserved_); }

  std::string path(const char* name) const { return root_ + "\\" + name; }
  void touch(const char* name) const {
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // Reads the stream to its end, so a later readdir on it gives null. A set, because the order of
  // entries is not fixed.
  static std::set<std::string> names(DIR* d) {
    std::set<std::string> all;
    while (struct dirent* e = readdir(d)) all.insert(e->d_name);
    return all;
  }

  std::string root_;
  std::string reserved_;
};

TEST_F(Folder, MkdirIgnoresTheModeAndRefusesAnExistingFolder) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0), 0);
  DWORD attributes = GetFileAttributesA(path("sub").c_str());
  // Must come before the bit test: INVALID_FILE_ATTRIBUTES has all bits set, so a missing folder
  // would pass as a directory.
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
  // In the last row the name alone has MAX_PATH characters, so the whole path is too long whatever
  // the root's length.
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
  // Copied before the other stream is read: a points at the entry itself, and comparing it with
  // itself later would show nothing.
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

TEST_F(Folder, MkstempsMakesANewFileForEachName) {
  std::string pattern = path("img-XXXXXX.jpg");
  std::string first = pattern, second = pattern;
  // The 4 is the length of ".jpg". The name is written over the X's in place, so each call gets
  // its own writable copy of the pattern.
  int a = mkstemps(&first[0], 4);
  int b = mkstemps(&second[0], 4);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(name.size(), pattern.size());
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
    EXPECT_EQ(name.find("XXXXXX"), std::string::npos) << name;
    EXPECT_NE(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES) << name;
  }
  // Binary mode: a newline is one byte in the file.
  ASSERT_EQ(write(a, "\n", 1), 1);
  close(a);
  close(b);
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  // Text mode would have stored "\r\n" and given 2.
  EXPECT_EQ(st.st_size, 1);
}

TEST_F(Folder, MkstempsRefusesTemplatesWithoutSixX) {
  struct Row {
    std::string name;
    int suffix;
  };
  // The six characters before the suffix must all be X. In the first row they are "aXXXXX"; in the
  // second a suffix of 3 leaves "XXXXX."; the third has a negative suffix and the last is only
  // five characters long.
  const Row rows[] = {{path("aXXXXX.jpg"), 4}, {path("aXXXXXX.jpg"), 3}, {path("aXXXXXX"), -1}, {"XXXXX", 0}};
  for (Row row : rows) {
    errno = 0;
    EXPECT_EQ(mkstemps(&row.name[0], row.suffix), -1) << row.name;
    EXPECT_EQ(errno, EINVAL) << row.name;
  }
}

// Locks belong to the open file: a second open of the same file sees them.
TEST_F(Folder, FcntlLocksTheWholeFile) {
  touch("db");
  int holder = open(path("db").c_str(), O_RDWR);
  // A separate open, not a duplicate of holder, so that the two descriptors can stand in each
  // other's way.
  int other = open(path("db").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_GE(other, 0);
  // Start and length stay zero, which in struct flock means from the beginning to the end of the
  // file.
  struct flock query = {};
  query.l_type = F_RDLCK;
  ASSERT_EQ(fcntl(other, F_GETLK, &query), 0);
  EXPECT_EQ(query.l_type, F_UNLCK);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);
  // F_GETLK writes its answer into l_type, so the wanted lock type has to be set again before each
  // query.
  query.l_type = F_RDLCK;
  ASSERT_EQ(fcntl(other, F_GETLK, &query), 0);
  EXPECT_EQ(query.l_type, F_WRLCK);
  struct flock take = {};
  take.l_type = F_WRLCK;
  // F_SETLK does not wait for the holder; it fails at once with EAGAIN.
  EXPECT_EQ(fcntl(other, F_SETLK, &take), -1);
  EXPECT_EQ(errno, EAGAIN);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);
  query.l_type = F_RDLCK;
  ASSERT_EQ(fcntl(other, F_GETLK, &query), 0);
  EXPECT_EQ(query.l_type, F_UNLCK);
  EXPECT_EQ(fcntl(other, 99, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  close(holder);
  close(other);
}

TEST_F(Folder, FutimensSetsNowAndRefusesGivenTimes) {
  touch("old");
  // Opened with no sharing, so this handle has to be closed before the open below can succeed.
  HANDLE h = CreateFileA(path("old").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME past = {0, 0x01B00000};  // in the 1990s
  // A file just made already carries the current time; only with an old one does the check at the
  // end show that futimens changed it.
  ASSERT_TRUE(SetFileTime(h, nullptr, &past, &past));
  CloseHandle(h);
  int fd = open(path("old").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct timespec given[2] = {};
  EXPECT_EQ(futimens(fd, given), -1);
  EXPECT_EQ(errno, EINVAL);
  // Taken before the call, so the new time cannot be earlier than this apart from rounding by the
  // file system.
  time_t before = time(nullptr);
  ASSERT_EQ(futimens(fd, nullptr), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(path("old").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before - 2);  // the file system keeps 2 s steps at worst
  EXPECT_GE(st.st_atime, before - 2);
}

TEST_F(Folder, FchmodNeedsAnOpenDescriptor) {
  touch("f");
  int fd = open(path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fchmod(fd, 0600), 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(fchmod(fd, 0600), -1);  // closed
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Folder, NoLinksAndNoDirectoryDescriptor) {
  char buffer[16];
  errno = 0;
  EXPECT_EQ(readlink(root_.c_str(), buffer, sizeof(buffer)), -1);
  // The answer POSIX gives for a path that exists but is not a link.
  EXPECT_EQ(errno, EINVAL);
  DIR* d = opendir(root_.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dirfd(d), -1);
  // errno was not cleared here, but the value left by readlink was EINVAL, so ENOTSUP cannot stem
  // from that call.
  EXPECT_EQ(errno, ENOTSUP);
  closedir(d);
}

}  // namespace
