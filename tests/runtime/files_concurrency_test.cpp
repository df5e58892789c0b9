// Files replaced by many threads at once: each call writes a temporary of
// its own, so every call that reports success stored its bytes whole, the
// file is always one caller's bytes, and no temporary is left. A file
// opened for writing at a name another thread keeps swapping is only ever
// the name's own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files.h"
#include "runtime/thread.h"
#include "support/hold_refusal.h"
#include "support/name_swap.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;
constexpr size_t kBytes = 96 * 1024;

struct Shared {
  std::string path;
  std::vector<std::string> contents;  // one per thread
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
};

struct Writer {
  Shared* shared;
  int index;
};

void* replace_once(void* arg) {
  Writer* w = static_cast<Writer*>(arg);
  const std::string& bytes = w->shared->contents[(size_t)w->index];
  // Start together, so the replaces overlap.
  w->shared->ready.fetch_add(1);
  while (w->shared->ready.load() < kThreads) sched_yield();
  if (file_replace(w->shared->path.c_str(), bytes.data(), (uint32_t)bytes.size()) != (int)bytes.size()) {
    w->shared->failures.fetch_add(1);
  }
  return nullptr;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(FilesConcurrency, ReplacesAtOnceAreEachWholeAndLeaveNoTemporary) {
  char tmpl[] = "/tmp/kestro-files-conc-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  Shared shared;
  shared.path = dir + "/picture.bin";
  for (int t = 0; t < kThreads; t++) shared.contents.push_back(std::string(kBytes, (char)('a' + t)));
  int mixed = 0;
  for (int round = 0; round < kRounds; round++) {
    shared.ready = 0;
    std::vector<thread_t> handles((size_t)kThreads);
    std::vector<Writer> writers((size_t)kThreads);
    for (int t = 0; t < kThreads; t++) {
      writers[(size_t)t] = {&shared, t};
      ASSERT_EQ(0, thread_create(&handles[(size_t)t], replace_once, &writers[(size_t)t], 0));
    }
    for (thread_t& h : handles) pthread_join(h, nullptr);
    uint32_t n = 0;
    char* data = read_file(shared.path.c_str(), &n);
    std::string stored = data ? std::string(data, n) : std::string();
    free(data);
    bool whole = false;
    for (const std::string& c : shared.contents) whole = whole || stored == c;
    if (!whole) mixed++;
  }
  EXPECT_EQ(0, shared.failures.load()) << "replaces that reported a failure";
  EXPECT_EQ(0, mixed) << "rounds that left a mixed file";
  EXPECT_EQ(std::vector<std::string>{"picture.bin"}, names_in(dir));
  std::filesystem::remove_all(dir);
}

// A file opened for writing at a name that is, by turns, a second name of
// a file outside the folder and a plain file: what is opened is a file of
// the name's own, never one that was there, so the file outside is never
// written. (A check of the link count apart from the name took the file
// outside once its name had been swapped away, and so did one that read
// the name and the count by one lstat.) Both ways of opening such a file
// are run: file_open_regular_rw, and a take (file_take, given back after
// the write), which moves the name into a folder of its own and judges the
// file there, also where folders take no lock (an NFS client) and the file
// is held instead.
int take_fd(const char* path, FileTaken* taken) { return file_take(path, taken) == 0 ? taken->fd : -1; }
void give_back(FileTaken* taken, const char* path) { file_give_back(taken, path); }

TEST(FilesConcurrency, AFileOpenedForWritingAtASwappedNameIsNeverAnotherNameOfAFileElsewhere) {
  const struct {
    const char* name;
    int (*open)(const char* path, FileTaken* taken);
    void (*end)(FileTaken* taken, const char* path);
    bool no_folder_lock;
  } openers[] = {
      {"file_open_regular_rw",
       [](const char* path, FileTaken* taken) {
         taken->fd = file_open_regular_rw(path);
         return taken->fd;
       },
       [](FileTaken* taken, const char*) { close(taken->fd); }, false},
      {"file_take", take_fd, give_back, false},
      {"file_take where folders take no lock", take_fd, give_back, true},
  };
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.name);
    std::unique_ptr<HoldRefusal> refusal(opener.no_folder_lock ? new HoldRefusal(EBADF, false) : nullptr);
    char tmpl[] = "/tmp/kestro-files-swap-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    ASSERT_EQ(0, mkdir((dir + "/outside").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/download").c_str(), 0700));
    const std::string outside = dir + "/outside/kept", name = dir + "/download/partial";
    const std::string kept = "the outside file's own bytes";
    ASSERT_EQ((int)kept.size(), file_write(outside.c_str(), kept.data(), (uint32_t)kept.size()));
    struct stat outside_st;
    ASSERT_EQ(0, stat(outside.c_str(), &outside_st));
    NameSwap racer(name, {outside, ""});
    // Opens enough that the check apart from the name took the file outside
    // in most runs.
    const int kOpens = 2000;
    int taken = 0, outside_taken = 0;
    for (int i = 0; i < kOpens; i++) {
      FileTaken file;
      int fd = opener.open(name.c_str(), &file);
      if (fd < 0) continue;  // refused: nothing of it was written
      taken++;
      struct stat st;
      ASSERT_EQ(0, fstat(fd, &st));
      if (st.st_dev == outside_st.st_dev && st.st_ino == outside_st.st_ino) outside_taken++;
      // What a download does to the file it took.
      EXPECT_EQ(0, ftruncate(fd, 0));
      EXPECT_EQ(4, write(fd, "mine", 4));
      opener.end(&file, name.c_str());
    }
    const int swaps = racer.stop();
    EXPECT_LT(0, taken);
    EXPECT_EQ(0, outside_taken) << "opens that took the file outside, of " << taken << " taken, " << swaps << " swaps";
    uint32_t n = 0;
    char* data = read_file(outside.c_str(), &n);
    EXPECT_TRUE(data && std::string(data, n) == kept) << "the file outside was written";
    free(data);
    std::filesystem::remove_all(dir);
  }
}

// Takes of one name from many threads where folders take no lock (an NFS
// client locks only a file open for writing): the file in the take's folder
// is held instead, so one take at a time has a file of the name; the others
// are refused (EBUSY). Each writes its mark into the file it took, finds
// it there, and gives the file back or places it. A file a refused take
// moved into the folder meanwhile is the next take's: once the threads are
// done, one more take and its give-back leave the name and the target
// alone beside each other. (Every take was refused, and left its folder.)
TEST(FilesConcurrency, TakesWhereFoldersTakeNoLockHaveTheFileOneAtATime) {
  char tmpl[] = "/tmp/kestro-files-nolock-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl, name = dir + "/partial", target = dir + "/target";
  HoldRefusal refusal(EBADF, false);
  const int kTakes = 400;
  std::atomic<int> holders{0}, overlaps{0}, taken{0}, other_failures{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) sched_yield();
      const char mark = (char)('a' + t);
      for (int i = 0; i < kTakes; i++) {
        FileTaken file;
        if (file_take(name.c_str(), &file) != 0) {
          if (errno != EBUSY) other_failures++;
          continue;
        }
        if (holders.fetch_add(1) != 0) overlaps++;
        char seen = 0;
        if (pwrite(file.fd, &mark, 1, 0) != 1) other_failures++;
        sched_yield();
        if (pread(file.fd, &seen, 1, 0) != 1 || seen != mark) overlaps++;
        holders.fetch_sub(1);
        taken++;
        const int ended = i % 2 ? file_give_back(&file, name.c_str())
                                : file_taken_place(&file, name.c_str(), target.c_str());
        if (ended != 0) other_failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(0, taken.load());
  EXPECT_EQ(0, overlaps.load()) << "takes that had the file at once, of " << taken.load();
  EXPECT_EQ(0, other_failures.load());
  FileTaken last;
  ASSERT_EQ(0, file_take(name.c_str(), &last));
  EXPECT_EQ(0, file_give_back(&last, name.c_str()));
  const std::vector<std::string> left = names_in(dir);
  EXPECT_EQ((std::set<std::string>{"partial", "target"}), std::set<std::string>(left.begin(), left.end()));
  std::filesystem::remove_all(dir);
}

}  // namespace
