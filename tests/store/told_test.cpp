// The told record on real files: a writer killed part-way through its
// record (a child process that ends without closing its store) leaves what
// its cursor had not passed to the next start, whatever the database's
// name, and no cursor file stays behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/message_store.h"
#include "store/told.h"
#include "store_fixture.h"

using store_test::StoreTest;

namespace {

class ToldTest : public StoreTest {
 protected:
  // In a child process: opens file, commits a record of ids and tells the
  // first told of them, then ends without closing the store (as a kill).
  void write_and_die(const std::string& file, const std::vector<uint64_t>& ids, uint32_t told) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MessageStore* s = message_store_new(nullptr, file.c_str());
      std::vector<ToldEntry> entries;
      for (uint64_t id : ids) entries.push_back(ToldEntry{id, MSG_STATUS_RECEIVED, TOLD_MESSAGE});
      int ok = s && isOpen(s) && store_batch_begin(s) == 0 &&
               told_write(s, entries.data(), (int32_t)entries.size()) == 0 && store_batch_commit(s) == 0;
      for (uint32_t i = 1; ok && i <= told; i++) told_advance(s, i);
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the child's record was not written";
  }
  // The names in the test's folder that hold ".kestro-".
  std::vector<std::string> cursors() {
    std::vector<std::string> found;
    DIR* dir = opendir(dir_.c_str());
    while (struct dirent* e = dir ? readdir(dir) : nullptr)
      if (strstr(e->d_name, ".kestro-")) found.push_back(e->d_name);
    if (dir) closedir(dir);
    return found;
  }
};

// A writer killed after it made its cursor and before its first record
// committed leaves a cursor file and no record: the next start removes it.
TEST_F(ToldTest, CursorOfAWriterKilledBeforeItsFirstRecordIsRemovedAtTheNextStart) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MessageStore* s = message_store_new(nullptr, path("t.db").c_str());
    ToldEntry entry{11, MSG_STATUS_RECEIVED, TOLD_MESSAGE};
    int ok = s && isOpen(s) && store_batch_begin(s) == 0 && told_write(s, &entry, 1) == 0;
    _exit(ok ? 0 : 3);  // the batch never commits
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(1u, cursors().size()) << "the child made no cursor";
  MessageStore* s = open_store("t.db");
  ASSERT_EQ(1, isOpen(s));
  ToldEntry* owed = nullptr;
  EXPECT_EQ(0, told_adopt(s, &owed));
  free(owed);
  close_store(s);
  EXPECT_EQ(std::vector<std::string>(), cursors()) << "a killed writer's cursor stays for good";
}

// Database names of every length a folder takes: the cursor's name is
// shortened beside a long one, and the next start still finds it.
TEST_F(ToldTest, KilledWritersRecordIsToldFromItsCursorWhateverTheNameLength) {
  for (size_t length : {4u, 200u, 236u, 244u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 3, 'n') + ".db";
    const uint64_t big = 0xFFFFFFFF00000007ull;
    write_and_die(path(name), {11, big, 13}, 1);
    MessageStore* s = open_store(name);
    ASSERT_EQ(1, isOpen(s));
    ToldEntry* owed = nullptr;
    ASSERT_EQ(2, told_adopt(s, &owed));
    EXPECT_EQ(big, owed[0].id);
    EXPECT_EQ(13u, owed[1].id);
    free(owed);
    told_advance(s, 2);
    close_store(s);
    EXPECT_EQ(std::vector<std::string>(), cursors());
    unlink(path(name).c_str());
  }
}

}  // namespace
