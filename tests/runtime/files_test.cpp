// Files and directories, exercised in a private temporary folder.
#include "runtime/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/file_calls.h"
#include "runtime/utf8.h"
#include "support/hold_refusal.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_holder.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void put(const std::string& name, const std::string& bytes) const {
    ASSERT_EQ(file_write(path(name).c_str(), bytes.data(), (uint32_t)bytes.size()), (int)bytes.size());
  }

  std::string get(const std::string& p) const {
    uint32_t n = 0;
    char* data = read_file(p.c_str(), &n);
    std::string s = data ? std::string(data, n) : std::string();
    free(data);
    return s;
  }

  static mode_t mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
  }

  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

  // Runs fn in a child process whose file size limit is limit bytes; the
  // child's exit code is fn's result + 1 (so -1 reads as 0).
  static int in_child_with_file_limit(rlim_t limit, int (*fn)(const char*, const char*), const std::string& a,
                                      const std::string& b) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      _exit(fn(a.c_str(), b.c_str()) + 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

std::string pattern_bytes(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + i / 977);
  return s;
}

// Names in a folder, sorted.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// ---- Reading and writing ---------------------------------------------------------

TEST_F(FilesTest, WriteThenReadWholeFile) {
  put("three", "abc");
  EXPECT_EQ(mode_of(path("three")), 0600u);

  uint32_t n = 99;
  char* data = read_file(path("three").c_str(), &n);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(data, "abc");  // NUL after the data
  free(data);

  put("empty", "");
  n = 99;
  EXPECT_EQ(read_file(path("empty").c_str(), &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read_file(dir_.c_str(), &n), nullptr);
  EXPECT_EQ(read_file(path("missing").c_str(), &n), nullptr);
}

// A replacement that fails (here past the file size limit, as on a full
// disk) leaves the previous file whole, no temporary behind, and a log line
// with the errno.
TEST_F(FilesTest, ReplaceIsWholeOrNothing) {
  put("f", "a longer first content");
  ASSERT_EQ(file_replace(path("f").c_str(), "short", 5), 5);
  EXPECT_EQ(get(path("f")), "short");
  EXPECT_EQ(mode_of(path("f")), 0600u);
  EXPECT_EQ(std::set<std::string>{"f"}, names_in(dir_)) << "a temporary was left";
  EXPECT_EQ(file_replace(path("no/such/dir/f").c_str(), "x", 1), -1);

  std::string big = pattern_bytes(5000);
  put("src", big);
  put("dst", "previous");
  auto replace_it = [](const char* src, const char* dst) -> int {
    uint32_t n = 0;
    char* data = read_file(src, &n);
    LogCapture log;
    int r = file_replace(dst, data, n);
    free(data);
    bool logged = log.contains("Unable to write ") && log.contains("(errno 27)");  // EFBIG
    return r == -1 && logged ? 0 : -1;
  };
  EXPECT_EQ(in_child_with_file_limit(1000, replace_it, path("src"), path("dst")), 1);
  EXPECT_EQ(get(path("dst")), "previous");
  EXPECT_EQ((std::set<std::string>{"dst", "f", "src"}), names_in(dir_)) << "a temporary was left";
}

TEST_F(FilesTest, ReadBytesTerminatesOnlyShortReads) {
  put("f", "hello");
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(file_read_bytes(path("f").c_str(), buf, 8), 5);
  EXPECT_STREQ(buf, "hello");

  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(file_read_text(path("f").c_str(), buf, 5), 5);
  EXPECT_EQ(buf[5], 'x');  // a full buffer gets no NUL
  EXPECT_EQ(file_read_bytes(path("missing").c_str(), buf, 8), -1);
}

TEST_F(FilesTest, WriteReplacesAndTruncates) {
  put("f", "a longer first content");
  put("f", "short");
  EXPECT_EQ(get(path("f")), "short");
  EXPECT_EQ(file_write(path("no/such/dir/f").c_str(), "x", 1), -1);
}

TEST_F(FilesTest, WriteThatCannotCompleteFails) {
  std::string big = pattern_bytes(5000);
  put("src", big);
  auto write_it = [](const char* src, const char* dst) -> int {
    uint32_t n = 0;
    char* data = read_file(src, &n);
    int r = file_write(dst, data, n);
    free(data);
    return r == (int)n ? 0 : -1;
  };
  // Past the size limit the first write is short and the retry fails.
  EXPECT_EQ(in_child_with_file_limit(1000, write_it, path("src"), path("dst")), 0);
}

TEST_F(FilesTest, NumberFiles) {
  EXPECT_EQ(file_write_number(path("n").c_str(), 4294967295u), 0);
  EXPECT_EQ(get(path("n")), "4294967295");
  EXPECT_EQ(file_read_number(path("n").c_str()), 4294967295u);
  put("spaced", " 42\n");
  EXPECT_EQ(file_read_number(path("spaced").c_str()), 42u);
  put("word", "abc");
  EXPECT_EQ(file_read_number(path("word").c_str()), 0u);
  put("negative", "-5");
  EXPECT_EQ(file_read_number(path("negative").c_str()), 0u);
  EXPECT_EQ(file_read_number(path("missing").c_str()), 0u);
  EXPECT_EQ(file_write_number(path("no/dir/n").c_str(), 1), -1);
}

TEST_F(FilesTest, OpenFileModesAndSize) {
  int fd = open_file(path("o").c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mode_of(path("o")), 0600u);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  lseek(fd, 3, SEEK_SET);
  EXPECT_EQ(fd_file_size(fd), 10);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);  // position kept
  close(fd);

  fd = open_file(path("o").c_str(), 0);
  EXPECT_EQ(fd_file_size(fd), 10);  // not emptied without the flag
  close(fd);
  fd = open_file_truncate(path("o").c_str());
  EXPECT_EQ(fd_file_size(fd), 0);
  close(fd);
  EXPECT_EQ(open_file(path("missing/o").c_str(), 1), -1);
  EXPECT_EQ(file_open_read(path("missing").c_str()), -1);
}

// ---- Copying -----------------------------------------------------------------------

TEST_F(FilesTest, CopyKeepsEveryByte) {
  for (size_t size : {(size_t)1, (size_t)5, (size_t)9, (size_t)10, (size_t)327681, (size_t)1000000}) {
    SCOPED_TRACE(size);
    std::string bytes = pattern_bytes(size);
    put("src", bytes);
    ASSERT_EQ(file_copy(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(get(path("dst")), bytes);
    EXPECT_EQ(mode_of(path("dst")), 0600u);
  }
}

TEST_F(FilesTest, CopyRefusals) {
  put("empty", "");
  EXPECT_EQ(file_copy(path("empty").c_str(), path("dst").c_str()), -1);
  EXPECT_FALSE(exists(path("dst")));  // not even created
  EXPECT_EQ(file_copy(path("missing").c_str(), path("dst").c_str()), -1);
  EXPECT_EQ(file_copy(dir_.c_str(), path("dst").c_str()), -1);
  put("src", "data");
  EXPECT_EQ(file_copy(path("src").c_str(), path("no/dir/dst").c_str()), -1);

  // A copy onto itself must not empty the source.
  EXPECT_EQ(file_copy(path("src").c_str(), path("src").c_str()), -1);
  ASSERT_EQ(symlink(path("src").c_str(), path("alias").c_str()), 0);
  EXPECT_EQ(file_copy(path("src").c_str(), path("alias").c_str()), -1);
  EXPECT_EQ(get(path("src")), "data");
}

TEST_F(FilesTest, FailedCopyLeavesNoTruncatedTarget) {
  put("src", pattern_bytes(100000));
  put("dst", "an older target");
  auto copy = [](const char* src, const char* dst) { return file_copy(src, dst); };
  EXPECT_EQ(in_child_with_file_limit(40000, copy, path("src"), path("dst")), 0);  // -1
  EXPECT_FALSE(exists(path("dst")));
}

// ---- Moving ----------------------------------------------------------------------------

// A move to another file system copies to a temporary beside the target,
// flushes it and renames it over the target, and removes the source last: a
// full disk or a failing flush leaves the target's old content whole, the
// source, and no copy.
TEST_F(FilesTest, MoveAcrossFileSystemsIsWholeOrNothing) {
  SmallDisk other(64 * 1024);
  if (other.path.empty()) GTEST_SKIP() << other.reason;
  const std::string target = other.path + "/file.bin";
  const std::string older = "the target's old content";
  struct Case {
    const char* name;
    size_t size;
    int (*fsync)(int);
    int result;
    int error;
  };
  const Case cases[] = {
      {"fits", 20000, nullptr, 0, 0},
      {"empty source", 0, nullptr, 0, 0},
      {"target's disk fills up", 200000, nullptr, -1, ENOSPC},
      {"flush fails", 20000, [](int) -> int { return errno = EIO, -1; }, -1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern_bytes(c.size);
    put("src", bytes);
    ASSERT_EQ(file_write(target.c_str(), older.data(), (uint32_t)older.size()), (int)older.size());
    if (c.fsync) g_file_calls.fsync = c.fsync;
    errno = 0;
    const int result = file_move(path("src").c_str(), target.c_str());
    const int error = errno;
    g_file_calls = kSystemFileCalls;
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(std::set<std::string>{"file.bin"}, names_in(other.path)) << "a copy was left beside the target";
    if (c.result == 0) {
      EXPECT_TRUE(bytes == get(target)) << "the target is not the source's copy";
      EXPECT_EQ(c.size, std::filesystem::file_size(target));
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_FALSE(exists(path("src")));
    } else {
      EXPECT_EQ(c.error, error);
      EXPECT_TRUE(older == get(target)) << "the target's old content is gone";
      EXPECT_TRUE(bytes == get(path("src"))) << "the source is gone";
    }
  }
}

// Temporaries beside a file: made private and exclusive, and known by their
// name (the kind, six letters or digits, then anything) and by nothing else.
// A store into a shared view reaches the file without a write call: another
// descriptor reads it at once, and it stays when the process that made it
// is killed right after the store.
TEST_F(FilesTest, AStoreIntoASharedViewOutlivesAKilledWriter) {
  const std::string file = path("view");
  put("view", "");
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(file.c_str(), O_RDWR);
    uint8_t* view = static_cast<uint8_t*>(fd_map_shared(fd, 12));
    if (!view) _exit(2);
    memcpy(view, "cursor-bytes", 12);
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer could not make its view: " << WEXITSTATUS(status);
  EXPECT_EQ("cursor-bytes", get(file));
  // In this process: the file grown to the view's size, each store seen by a
  // read of another descriptor.
  put("view", "ab");
  int fd = open(file.c_str(), O_RDWR);
  uint8_t* view = static_cast<uint8_t*>(fd_map_shared(fd, 12));
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(std::string("ab") + std::string(10, '\0'), get(file));
  view[11] = 'z';
  EXPECT_EQ('z', get(file)[11]);
  fd_unmap(view, 12);
  close(fd);
}

// On a full disk no view is made that a store could not fill: a store into
// a hole the disk has no room for ends the process.
TEST(SharedView, AFullDiskGivesNoViewOrAViewThatTakesStores) {
  SmallDisk disk(64 * 1024);
  if (disk.path.empty()) GTEST_SKIP() << disk.reason;
  const std::string filler = disk.path + "/filler";
  int fill = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fill, 0);
  char block[4096] = {};
  while (write(fill, block, sizeof block) > 0) {
  }
  close(fill);
  const std::string file = disk.path + "/view";
  int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) GTEST_SKIP() << "no file could be made on the full disk";
  pid_t child = fork();
  if (child == 0) {
    uint8_t* view = static_cast<uint8_t*>(fd_map_shared(fd, 12));
    if (view) memcpy(view, "cursor-bytes", 12);
    _exit(view ? 10 : 11);  // codes a sanitizer's report of the signal does not use
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  const bool came_back = WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11);
  EXPECT_TRUE(came_back) << "the store into the view ended the process: status " << status;
  close(fd);
}

TEST_F(FilesTest, TemporariesBesideAFile) {
  char a[256], b[256];
  const std::string target = path("copy.db");
  int fa = file_temp_beside(target.c_str(), "backup", a, sizeof a);
  int fb = file_temp_beside(target.c_str(), "backup", b, sizeof b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  close(fa);
  close(fb);
  EXPECT_STRNE(a, b);
  for (const char* name : {a, b}) {
    EXPECT_EQ(0, std::string(name).rfind(target + ".kestro-backup-", 0)) << name;
    EXPECT_EQ(target.size() + strlen(".kestro-backup-") + 6, strlen(name));
    EXPECT_EQ(mode_of(name), 0600u);
    const std::string bare = std::string(name).substr(dir_.size() + 1);
    EXPECT_EQ(bare.size(), file_temp_beside_length(bare.c_str(), "copy.db", "backup"));
    EXPECT_EQ(bare.size(), file_temp_beside_length((bare + "-journal").c_str(), "copy.db", "backup"));
    EXPECT_EQ(bare.size(), file_temp_beside_length(bare.c_str(), nullptr, "backup"));
  }
  char small[16];
  EXPECT_EQ(-1, file_temp_beside(target.c_str(), "backup", small, sizeof small));
  EXPECT_EQ(0, small[0]);

  const struct {
    const char* name;
    const char* target;
    size_t length;
  } names[] = {
      {"copy.db.kestro-backup-a1B2c3", "copy.db", 28},
      {"copy.db.kestro-backup-a1B2c3-wal", "copy.db", 28},
      {"copy.db.kestro-backup-a1B2c3", nullptr, 28},
      {"x.kestro-backup-y.kestro-backup-000000", nullptr, 38},
      {"copy.db.kestro-backup-a1B2c", "copy.db", 0},    // five
      {"copy.db.kestro-backup-a1B2c!", "copy.db", 0},   // not a letter or digit
      {"copy.db.kestro-move-a1B2c3", "copy.db", 0},     // another kind
      {"other.db.kestro-backup-a1B2c3", "copy.db", 0},  // another file's
      {"copy.db.kestro-backup-a1B2c3", "opy.db", 0},
      {".kestro-backup-a1B2c3", nullptr, 0},  // beside no file
      {"copy.db.a1B2c3", "copy.db", 0},       // not the library's
      {"copy.db", "copy.db", 0},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.length, file_temp_beside_length(n.name, n.target, "backup"));
  }
}

// The temporaries a file move or replace makes: one a killed writer left
// is removed by the next move or replace to the same target; one a running
// writer (another process) holds stays.
TEST_F(FilesTest, TemporariesOfKilledWritersAreSweptAndHeldOnesStay) {
  SmallDisk other(1024 * 1024);
  if (other.path.empty()) GTEST_SKIP() << other.reason;
  struct Case {
    const char* kind;
    std::string target;
    std::function<int()> run;
  };
  const std::string moved = other.path + "/moved.bin";
  const std::string replaced = path("replaced.bin");
  const Case cases[] = {
      {FILES_TEMP_MOVE, moved,
       [&] {
         put("src", pattern_bytes(30000));
         return file_move(path("src").c_str(), moved.c_str());
       }},
      {FILES_TEMP_REPLACE, replaced, [&] { return file_replace(replaced.c_str(), "new", 3) == 3 ? 0 : -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempHolder killed(c.target, c.kind);
    TempHolder running(c.target, c.kind);
    ASSERT_FALSE(killed.name.empty());
    ASSERT_FALSE(running.name.empty());
    killed.kill_now();
    ASSERT_EQ(0, c.run());
    EXPECT_FALSE(exists(killed.name)) << "a killed writer's temporary is left";
    EXPECT_TRUE(exists(running.name)) << "a running writer's temporary was removed";
    running.kill_now();
    ASSERT_EQ(0, c.run());
    EXPECT_FALSE(exists(running.name));
  }
  EXPECT_EQ(std::set<std::string>{"moved.bin"}, names_in(other.path));
}

// A temporary's hold is its writer's alone: a program the writer starts
// meanwhile does not inherit it, so once the writer is killed the sweep
// removes the temporary although that program still runs.
TEST_F(FilesTest, AProgramTheWriterStartedDoesNotHoldItsTemporary) {
  const std::string target = path("replaced.bin");
  int up[2];
  ASSERT_EQ(0, pipe(up));
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char temp[512];
    if (file_temp_beside(target.c_str(), FILES_TEMP_REPLACE, temp, sizeof temp) < 0) _exit(2);
    // The end of a pipe closed on exec tells when the program runs.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) _exit(2);
    pid_t program = fork();
    if (program == 0) {
      close(up[1]);
      execlp("sleep", "sleep", "60", (char*)nullptr);
      _exit(3);
    }
    close(started[1]);
    char none;
    if (read(started[0], &none, 1) != 0) _exit(2);
    std::string told = std::to_string(program) + " " + temp;
    if (program < 0 || write(up[1], told.data(), told.size()) < 0) _exit(2);
    close(up[1]);
    for (;;) pause();
  }
  close(up[1]);
  char buf[600];
  ssize_t n = read(up[0], buf, sizeof buf - 1);
  close(up[0]);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  char* space = strchr(buf, ' ');
  ASSERT_NE(nullptr, space);
  const pid_t program = (pid_t)atoi(buf);
  const std::string temp = space + 1;
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_TRUE(exists(temp));
  EXPECT_EQ(1, file_temp_sweep(target.c_str(), FILES_TEMP_REPLACE));
  EXPECT_FALSE(exists(temp)) << "the started program holds the temporary";
  kill(program, SIGKILL);
}

// A temporary's name fits the file system whatever the length of the name
// of its file (up to the longest), with room for a file beside it (a
// journal); a shortened one keeps whole UTF-8 characters, and a sweep
// still knows it as its file's.
TEST_F(FilesTest, TemporariesOfTheLongestNamesFitTheFileSystem) {
  std::string cjk;
  for (int i = 0; i < 76; i++) cjk += "\xe6\xbc\xa2";
  const std::string names[] = {std::string(213, 'n'), cjk + "a",
                               std::string(234, 'n'), std::string(244, 'n'),
                               std::string(255, 'n'), "\xe6\xbc\xa2" + cjk + cjk.substr(0, 24)};
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const std::string target = path(name);
    ASSERT_EQ(3, file_replace(target.c_str(), "new", 3));
    EXPECT_EQ("new", get(target));
    EXPECT_EQ(std::set<std::string>{name}, names_in(dir_));
    for (const char* kind : {FILES_TEMP_MOVE, FILES_TEMP_REPLACE, "backup"}) {
      char temp[PATH_MAX];
      int fd = file_temp_beside(target.c_str(), kind, temp, sizeof temp);
      ASSERT_GE(fd, 0) << kind << ": " << strerror(errno);
      close(fd);
      const std::string bare = std::string(temp).substr(dir_.size() + 1);
      EXPECT_LE(bare.size() + FILES_TEMP_SIDE, (size_t)FILES_NAME_MAX);
      EXPECT_NE(0, utf8_check(bare.data(), bare.size())) << bare;
      EXPECT_EQ(bare.size(), file_temp_beside_length(bare.c_str(), name.c_str(), kind));
      EXPECT_EQ(1, file_temp_sweep(target.c_str(), kind));
      EXPECT_FALSE(exists(temp));
    }
    unlink(target.c_str());
  }
}

TEST(FileNames, FitShortensLongNamesByTheirWholeText) {
  char fitted[FILES_NAME_MAX + 1];
  EXPECT_EQ(5, file_name_fit("short", 200, fitted, sizeof fitted));
  EXPECT_STREQ("short", fitted);
  const std::string a(240, 'a'), b = std::string(239, 'a') + "b";
  char fitted_b[FILES_NAME_MAX + 1];
  EXPECT_EQ(200, file_name_fit(a.c_str(), 200, fitted, sizeof fitted));
  EXPECT_EQ(200, file_name_fit(b.c_str(), 200, fitted_b, sizeof fitted_b));
  EXPECT_STRNE(fitted, fitted_b) << "two long names with one start share a shortened name";
  EXPECT_EQ(-1, file_name_fit(a.c_str(), FILES_NAME_FIT_TAIL, fitted, sizeof fitted));
}

// Something under a temporary's name that is no regular file (a FIFO, a
// link to one) is not the library's: a replace of the file passes it by,
// without opening it, and returns; the thing stays. A replace that blocked
// on the FIFO is caught by running it in a child under a deadline.
TEST_F(FilesTest, AReplacePassesByAFifoNamedLikeATemporary) {
  const std::string target = path("settings.json");
  const std::string fifo = target + ".kestro-replace-FIFO01";
  const std::string link = target + ".kestro-replace-LINK01";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(file_replace(target.c_str(), "{}", 2) == 2 ? 0 : 1);
  int status = 0;
  const time_t deadline = time(nullptr) + 20;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && time(nullptr) < deadline) usleep(10000);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "file_replace blocked on the FIFO for 20 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("{}", get(target));
  EXPECT_TRUE(exists(fifo));
  EXPECT_TRUE(exists(link));
  EXPECT_EQ(-1, file_temp_take(fifo.c_str()));
  EXPECT_EQ(-1, file_temp_take(link.c_str()));
}

// A file opened for writing at a name it may share with anything: only a
// regular file is opened (made when missing, kept as it is when there),
// without waiting on a FIFO or following a link; writes to it wait as on
// any file.
TEST_F(FilesTest, OpenRegularForWritingOpensOnlyARegularFile) {
  put("kept", "abc");
  put("shared", "def");
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(path("kept").c_str(), path("link").c_str()));
  ASSERT_EQ(0, link(path("shared").c_str(), path("hard").c_str()));
  ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
  const struct {
    const char* name;
    bool opens;
    int error;  // errno when refused
  } cases[] = {
      {"new", true, 0},        {"kept", true, 0},         {"fifo", false, EINVAL},
      {"link", false, EINVAL}, {"folder", false, EINVAL}, {"hard", false, EINVAL},  // another name of "shared"
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    errno = 0;
    int fd = file_open_regular_rw(path(k.name).c_str());
    if (!k.opens) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(k.error, errno);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(1, write(fd, "x", 1));
    close(fd);
  }
  EXPECT_EQ("x", get(path("new")));
  EXPECT_EQ("xbc", get(path("kept")));
  EXPECT_EQ("def", get(path("shared")));
}

// ---- Taking a file from its name --------------------------------------------------

// A take moves what is at the name into its own folder and judges it there:
// a regular file with no other name is taken itself (the same file, not a
// copy of it: its file number stays, and its blocks are not doubled),
// written in place and given back; nothing there gives a new empty file;
// a link, a FIFO, a folder or a second name of another file is refused and
// put back at its name untouched. No folder is left after any of them.
TEST_F(FilesTest, ATakeTakesTheFileItselfAndRefusesWhatIsNoFileOfItsOwn) {
  put("kept", "abc");
  put("shared", "def");
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(path("kept").c_str(), path("link").c_str()));
  ASSERT_EQ(0, link(path("shared").c_str(), path("hard").c_str()));
  ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
  // A file of 64 MiB with no blocks but its last: a copy of it would write
  // them all.
  const int big = open(path("big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(big, 0);
  ASSERT_EQ(1, pwrite(big, "z", 1, (64 << 20) - 1));
  close(big);
  const struct {
    const char* name;
    int error;          // errno when refused, else 0
    const char* after;  // the file's bytes once given back ("" when refused)
    mode_t kind;        // what is at the name after the take
  } cases[] = {
      {"new", 0, "x", S_IFREG},      {"kept", 0, "xbc", S_IFREG},   {"big", 0, nullptr, S_IFREG},
      {"fifo", EINVAL, "", S_IFIFO}, {"link", EINVAL, "", S_IFLNK}, {"folder", EINVAL, "", S_IFDIR},
      {"hard", EMLINK, "", S_IFREG},  // another name of "shared"
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = path(k.name);
    struct stat before, st;
    const bool was_there = lstat(name.c_str(), &before) == 0;
    char folder[PATH_MAX];
    ASSERT_LT(0, file_take_folder(name.c_str(), folder, sizeof folder));
    EXPECT_EQ(name + ".kestro-taken", folder);
    FileTaken taken;
    errno = 0;
    const int result = file_take(name.c_str(), &taken);
    if (k.error) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(k.error, errno);
      EXPECT_EQ(-1, taken.fd);
    } else {
      ASSERT_EQ(0, result);
      ASSERT_GE(taken.fd, 0);
      EXPECT_FALSE(exists(name)) << "the name still names the file while it is taken";
      ASSERT_EQ(0, fstat(taken.fd, &st));
      EXPECT_EQ(1u, (unsigned)st.st_nlink);
      if (was_there) {
        EXPECT_EQ(before.st_ino, st.st_ino) << "the file taken is not the one that was there";
        EXPECT_EQ(before.st_blocks, st.st_blocks);
      }
      EXPECT_EQ(0, lseek(taken.fd, 0, SEEK_CUR));
      EXPECT_EQ(0, fcntl(taken.fd, F_GETFL) & O_NONBLOCK);
      EXPECT_EQ(1, write(taken.fd, "x", 1));
      EXPECT_EQ(0, file_give_back(&taken, name.c_str()));
      EXPECT_EQ(-1, taken.fd);
      EXPECT_EQ(-1, taken.folder);
    }
    ASSERT_EQ(0, lstat(name.c_str(), &st));
    EXPECT_EQ(k.kind, st.st_mode & S_IFMT);
    if (was_there) {
      EXPECT_EQ(before.st_ino, st.st_ino);
    }
    if (k.after && *k.after) {
      EXPECT_EQ(k.after, get(name));
    }
    EXPECT_FALSE(exists(folder)) << "the take's folder was left";
  }
  EXPECT_EQ("def", get(path("shared")));
  struct stat st;
  ASSERT_EQ(0, stat(path("shared").c_str(), &st));
  EXPECT_EQ(2u, (unsigned)st.st_nlink);
  // A name of 250 bytes: the folder's name is shortened to fit 255 bytes,
  // the same each time, and the take works.
  const std::string long_name = path(std::string(250, 'n'));
  put(long_name.substr(dir_.size() + 1), "long");
  char folder[PATH_MAX], again[PATH_MAX];
  ASSERT_LT(0, file_take_folder(long_name.c_str(), folder, sizeof folder));
  ASSERT_LT(0, file_take_folder(long_name.c_str(), again, sizeof again));
  EXPECT_STREQ(folder, again);
  EXPECT_EQ(255u, strlen(folder) - dir_.size() - 1);
  FileTaken taken;
  ASSERT_EQ(0, file_take(long_name.c_str(), &taken));
  EXPECT_TRUE(exists(folder));
  EXPECT_EQ(0, file_give_back(&taken, long_name.c_str()));
  EXPECT_EQ("long", get(long_name));
  EXPECT_FALSE(exists(folder));
}

// One take of a name at a time: a second one is refused at once (EBUSY) and
// moves nothing, whether the first took a file that was there or made a new
// one. Placing the taken file moves it to its destination (over what is
// there, as a name); removing it removes it; both remove the folder.
// A file another user put at the name is theirs: written in place, every
// byte the take wrote would be theirs to read and change, and so would the
// file placed from it.
TEST_F(FilesTest, ATakeRefusesAFileOfAnotherUser) {
  put("foreign", "abc");
  const std::string name = path("foreign");
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (chown(name.c_str(), other, other) != 0) GTEST_SKIP() << "a file of another user needs root to make";
  FileTaken taken;
  EXPECT_EQ(-1, file_take(name.c_str(), &taken));
  EXPECT_EQ(EPERM, errno);
  struct stat st;
  ASSERT_EQ(0, lstat(name.c_str(), &st));
  EXPECT_EQ(other, st.st_uid);
  EXPECT_EQ("abc", get(name));
  char folder[PATH_MAX];
  ASSERT_GT(file_take_folder(name.c_str(), folder, sizeof folder), 0);
  EXPECT_FALSE(exists(folder));
}

TEST_F(FilesTest, ASecondTakeOfANameIsRefusedAtOnceAndATakeEndsByPlacingOrRemoving) {
  for (bool was_there : {true, false}) {
    SCOPED_TRACE(was_there ? "a file was there" : "nothing was there");
    const std::string name = path("partial");
    if (was_there) put("partial", "abc");
    FileTaken first, second;
    ASSERT_EQ(0, file_take(name.c_str(), &first));
    put("partial", "put there meanwhile");
    errno = 0;
    EXPECT_EQ(-1, file_take(name.c_str(), &second));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ("put there meanwhile", get(name));
    ASSERT_EQ(0, unlink(name.c_str()));
    ASSERT_EQ(3, write(first.fd, "xyz", 3));
    put("target", "old");
    ASSERT_EQ(0, file_taken_place(&first, name.c_str(), path("target").c_str()));
    EXPECT_EQ("xyz", get(path("target")));
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(name + ".kestro-taken"));
    ASSERT_EQ(0, file_take(name.c_str(), &second));
    file_taken_remove(&second, name.c_str());
    EXPECT_EQ(-1, second.fd);
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(name + ".kestro-taken"));
  }
  // A folder of that name that others may enter is not this user's own: the
  // take is refused for that cause, and the file stays at its name.
  put("partial", "abc");
  ASSERT_EQ(0, mkdir(path("partial.kestro-taken").c_str(), 0777));
  ASSERT_EQ(0, chmod(path("partial.kestro-taken").c_str(), 0777));
  FileTaken taken;
  errno = 0;
  EXPECT_EQ(-1, file_take(path("partial").c_str(), &taken));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ("abc", get(path("partial")));
}

// Whoever can write into the folder beside a taken file can move the take's
// folder away and put another at its name while the file is taken: the take
// ends on the file it took, in the folder it holds, whatever the name then
// names, touches nothing in the other folder, and removes its own where it
// was moved to (it was left there, empty).
TEST_F(FilesTest, ATakeEndsOnItsOwnFolderWhateverFolderIsPutAtItsName) {
  enum End { GIVE_BACK, PLACE, REMOVE };
  for (End end : {GIVE_BACK, PLACE, REMOVE}) {
    SCOPED_TRACE(end == GIVE_BACK ? "given back" : end == PLACE ? "placed" : "removed");
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
    const std::string name = path("partial"), target = path("target");
    put("partial", "abc");
    FileTaken taken;
    ASSERT_EQ(0, file_take(name.c_str(), &taken));
    char folder[PATH_MAX];
    ASSERT_GT(file_take_folder(name.c_str(), folder, sizeof folder), 0);
    const std::string away = path("away");
    ASSERT_EQ(0, rename(folder, away.c_str()));
    ASSERT_EQ(0, mkdir(folder, 0777));
    put(std::string(folder).substr(dir_.size() + 1) + "/file", "other");
    switch (end) {
      case GIVE_BACK:
        EXPECT_EQ(0, file_give_back(&taken, name.c_str()));
        EXPECT_EQ("abc", get(name));
        break;
      case PLACE:
        EXPECT_EQ(0, file_taken_place(&taken, name.c_str(), target.c_str()));
        EXPECT_EQ("abc", get(target));
        break;
      case REMOVE:
        file_taken_remove(&taken, name.c_str());
        EXPECT_FALSE(exists(away + "/file"));
        break;
    }
    EXPECT_EQ("other", get(std::string(folder) + "/file"));
    EXPECT_FALSE(exists(away)) << "the take's folder was left where it was moved to";
  }
}

// Where the file system takes no lock on a folder (an NFS client locks only
// a file open for writing), a take holds the file in its folder instead:
// it takes the file itself, a second take is refused at once and moves
// nothing, and the first places it. Where it takes no lock at all, the take
// fails with that cause, what was at the name stays there (a file a killed
// take left in its folder goes back to the name) and nothing is made. No
// folder is left either way. (Every take was refused as held by
// another, EBUSY, and left its folder.)
TEST_F(FilesTest, ATakeWhereAFolderTakesNoLockHoldsTheFileOrSaysWhy) {
  const struct {
    const char* name;
    int hold_error;  // errno of a hold on a folder (and on a file too, files)
    bool files;
    bool was_there;
    bool in_folder;  // what was there is in a take's folder, left by a killed take
  } cases[] = {
      {"folders take no lock, a file there", EBADF, false, true, false},
      {"folders take no lock, nothing there", EBADF, false, false, false},
      {"folders take no lock, a file in the folder", EBADF, false, true, true},
      {"nothing takes a lock, a file there", ENOLCK, true, true, false},
      {"nothing takes a lock, nothing there", ENOLCK, true, false, false},
      {"nothing takes a lock, a file in the folder", ENOLCK, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
    const std::string name = path("partial");
    struct stat before = {}, st;
    if (k.was_there) {
      put("partial", "abc");
      ASSERT_EQ(0, stat(name.c_str(), &before));
    }
    if (k.in_folder) {
      char folder[PATH_MAX];
      ASSERT_LT(0, file_take_folder(name.c_str(), folder, sizeof folder));
      ASSERT_EQ(0, mkdir(folder, 0700));
      ASSERT_EQ(0, rename(name.c_str(), (std::string(folder) + "/file").c_str()));
    }
    HoldRefusal refusal(k.hold_error, k.files);
    FileTaken first, second;
    errno = 0;
    const int result = file_take(name.c_str(), &first);
    if (k.files) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(k.hold_error, errno);
      EXPECT_EQ(k.was_there, exists(name));
      if (k.was_there) {
        ASSERT_EQ(0, stat(name.c_str(), &st));
        EXPECT_EQ(before.st_ino, st.st_ino);
        EXPECT_EQ("abc", get(name));
      }
    } else {
      ASSERT_EQ(0, result);
      ASSERT_EQ(0, fstat(first.fd, &st));
      if (k.was_there) {
        EXPECT_EQ(before.st_ino, st.st_ino) << "the file taken is not the one that was there";
      }
      put("partial", "put there meanwhile");
      errno = 0;
      EXPECT_EQ(-1, file_take(name.c_str(), &second));
      EXPECT_EQ(EBUSY, errno);
      EXPECT_EQ("put there meanwhile", get(name));
      ASSERT_EQ(3, pwrite(first.fd, "xyz", 3, 0));
      ASSERT_EQ(0, file_taken_place(&first, name.c_str(), path("target").c_str()));
      EXPECT_EQ("xyz", get(path("target")));
      EXPECT_EQ("put there meanwhile", get(name));
    }
    std::set<std::string> expected;
    if (k.was_there || !k.files) expected.insert("partial");
    if (!k.files) expected.insert("target");
    EXPECT_EQ(expected, names_in(dir_)) << "a take's folder was left";
  }
}

// Where folders take no lock, the file is held only once it is in the
// take's folder. Whoever can write beside the folder may move it to another
// name just before: the take gives the file back to its name and takes it
// again into a folder at the name, with its bytes, and leaves no folder.
// (The take went on with a new empty file, the other left in the folder
// that was moved away.)
std::string g_moved_folder;  // moved away before the first hold of a file
int hold_after_moving_folder(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EBADF;  // an NFS client's answer for a folder
    return -1;
  }
  if (!g_moved_folder.empty()) {
    if (rename(g_moved_folder.c_str(), (g_moved_folder + ".away").c_str()) != 0) return -1;
    g_moved_folder.clear();
  }
  return kSystemFileCalls.hold(fd);
}

TEST_F(FilesTest, ATakeWhereFoldersTakeNoLockKeepsItsFileWhenTheFolderIsMovedBeforeTheHold) {
  const std::string name = path("partial");
  put("partial", "abc");
  struct stat before, st;
  ASSERT_EQ(0, stat(name.c_str(), &before));
  char folder[PATH_MAX];
  ASSERT_LT(0, file_take_folder(name.c_str(), folder, sizeof folder));
  g_moved_folder = folder;
  g_file_calls.hold = hold_after_moving_folder;
  FileTaken taken;
  const int result = file_take(name.c_str(), &taken);
  g_file_calls = kSystemFileCalls;
  ASSERT_EQ(0, result);
  EXPECT_TRUE(g_moved_folder.empty()) << "the folder was not moved";
  ASSERT_EQ(0, fstat(taken.fd, &st));
  EXPECT_EQ(before.st_ino, st.st_ino) << "the take went on with another file";
  EXPECT_EQ(0, file_give_back(&taken, name.c_str()));
  EXPECT_EQ("abc", get(name));
  EXPECT_EQ(std::set<std::string>{"partial"}, names_in(dir_));
}

// A process killed at any step of a take, of the writes into the taken
// file, or of giving it back or placing it: the next take of the name finds
// the file with what was written, and once that take is given back nothing
// but the file (or, once placed, the target) is left beside it. The child
// counts the file calls it makes and kills itself after the n-th, for
// every n until a child runs to its end; also where folders take no lock
// (an NFS client), and the take holds the file in its folder instead.
std::atomic<int> g_calls_left{-1};
int (*g_inner_hold)(int fd) = kSystemFileCalls.hold;  // the hold killing_hold counts

void count_call() {
  if (g_calls_left.fetch_sub(1) == 1) raise(SIGKILL);
}

ssize_t killing_write(int fd, const void* data, size_t n) {
  ssize_t r = kSystemFileCalls.write(fd, data, n);
  count_call();
  return r;
}
int killing_rename(const char* from, const char* to) {
  int r = kSystemFileCalls.rename(from, to);
  count_call();
  return r;
}
int killing_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  int r = kSystemFileCalls.rename_at(from_dir, from, to_dir, to);
  count_call();
  return r;
}
int killing_mkdir(const char* p, mode_t mode) {
  int r = kSystemFileCalls.mkdir(p, mode);
  count_call();
  return r;
}
int killing_unlink(const char* p) {
  int r = kSystemFileCalls.unlink(p);
  count_call();
  return r;
}
int killing_hold(int fd) {
  int r = g_inner_hold(fd);
  count_call();
  return r;
}

TEST_F(FilesTest, AKillAtEveryStepOfATakeLeavesTheFileForTheNextTake) {
  for (int run = 0; run < 4; run++) {
    const bool place = run % 2, no_folder_lock = run / 2;
    std::unique_ptr<HoldRefusal> refusal(no_folder_lock ? new HoldRefusal(EBADF, false) : nullptr);
    for (int n = 1;; n++) {
      SCOPED_TRACE(std::string(place ? "placed" : "given back") + (no_folder_lock ? ", folders take no lock" : "") +
                   ", killed after file call " + std::to_string(n));
      std::filesystem::remove_all(dir_);
      ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
      const std::string name = path("partial"), target = path("target");
      put("partial", "abc");
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        g_calls_left = n;
        g_inner_hold = g_file_calls.hold;
        g_file_calls = {killing_write, kSystemFileCalls.fsync, killing_rename, killing_rename_at,
                        killing_mkdir, killing_unlink,         killing_hold};
        FileTaken taken;
        if (file_take(name.c_str(), &taken) != 0) _exit(2);
        // Two writes: the file's bytes change step by step.
        const ssize_t a = pwrite(taken.fd, "d", 1, 3);
        count_call();
        const ssize_t b = pwrite(taken.fd, "e", 1, 4);
        count_call();
        if (a != 1 || b != 1) _exit(3);
        const int ended = place ? file_taken_place(&taken, name.c_str(), target.c_str())
                                : file_give_back(&taken, name.c_str());
        _exit(ended == 0 ? 0 : 4);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
      const bool placed = place && exists(target);
      if (placed) {
        EXPECT_EQ("abcde", get(target));
      }
      FileTaken next;
      ASSERT_EQ(0, file_take(name.c_str(), &next));
      const int64_t size = fd_file_size(next.fd);
      std::string bytes(size > 0 ? (size_t)size : 0, 0);
      EXPECT_EQ(size, pread(next.fd, &bytes[0], bytes.size(), 0));
      if (placed) {
        EXPECT_EQ("", bytes) << "a placed file was found again";
      } else {
        EXPECT_TRUE(bytes == "abc" || bytes == "abcd" || bytes == "abcde") << bytes;
      }
      EXPECT_EQ(0, file_give_back(&next, name.c_str()));
      std::set<std::string> expected = {"partial"};
      if (placed) expected.insert("target");
      EXPECT_EQ(expected, names_in(dir_));
      if (!killed) break;
    }
  }
}

// Puts a link to "other", a second name of it or a FIFO at name in one step
// (a rename over it), as another process would swap it in.
enum Placed { PLACED_NOTHING, PLACED_LINK, PLACED_HARD_LINK, PLACED_FIFO };
const char* const kPlacedNames[] = {"nothing", "link", "hard link", "FIFO"};

// A held file is moved only while its name still names it: a link, a
// second name of another file or a FIFO swapped in at its name stays there,
// untouched, and nothing reaches the destination; at the destination it is
// replaced as a name, and the other file keeps its bytes and file number.
TEST_F(FilesTest, PlaceHeldMovesOnlyTheFileItHolds) {
  for (bool at_source : {true, false}) {
    for (Placed placed : {PLACED_NOTHING, PLACED_LINK, PLACED_HARD_LINK, PLACED_FIFO}) {
      SCOPED_TRACE(std::string(kPlacedNames[placed]) + (at_source ? " at the source" : " at the destination"));
      std::filesystem::remove_all(dir_);
      ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
      put("other", "other bytes");
      struct stat other_st, st;
      ASSERT_EQ(0, stat(path("other").c_str(), &other_st));
      int fd = file_open_regular_rw(path("held").c_str());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(4, write(fd, "mine", 4));
      const std::string name = path(at_source ? "held" : "placed");
      if (placed != PLACED_NOTHING) {
        int made = placed == PLACED_LINK        ? symlink(path("other").c_str(), path("new").c_str())
                   : placed == PLACED_HARD_LINK ? link(path("other").c_str(), path("new").c_str())
                                                : mkfifo(path("new").c_str(), 0600);
        ASSERT_EQ(0, made);
        ASSERT_EQ(0, rename(path("new").c_str(), name.c_str()));
      }
      errno = 0;
      const int result = file_place_held(fd, path("held").c_str(), path("placed").c_str());
      const int error = errno;
      EXPECT_NE(0, fcntl(fd, F_GETFD)) << "the descriptor is left open";
      ASSERT_EQ(0, stat(path("other").c_str(), &st));
      EXPECT_EQ(other_st.st_ino, st.st_ino);
      EXPECT_EQ("other bytes", get(path("other")));
      if (at_source && placed != PLACED_NOTHING) {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(ESTALE, error);
        EXPECT_FALSE(exists(path("placed")));
        ASSERT_TRUE(exists(path("held"))) << "what was put there was removed";
        ASSERT_EQ(0, lstat(path("held").c_str(), &st));
        EXPECT_TRUE(placed == PLACED_LINK        ? S_ISLNK(st.st_mode)
                    : placed == PLACED_HARD_LINK ? st.st_ino == other_st.st_ino
                                                 : S_ISFIFO(st.st_mode));
      } else {
        EXPECT_EQ(0, result);
        ASSERT_EQ(0, lstat(path("placed").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, (unsigned)st.st_nlink);
        EXPECT_EQ("mine", get(path("placed")));
        EXPECT_FALSE(exists(path("held")));
      }
    }
  }
  // A move that fails (no such folder) removes the file held, and only it.
  int fd = file_open_regular_rw(path("held").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, file_place_held(fd, path("held").c_str(), path("no/dir/placed").c_str()));
  EXPECT_FALSE(exists(path("held")));
}

// A copy into place writes a new file of its own and renames it over the
// destination: a link, a second name of another file or a FIFO at the
// destination is replaced as a name, never opened or written through. A
// source that is no regular file of its own name is not read.
TEST_F(FilesTest, CopyIntoPlaceWritesOnlyAFileOfItsOwn) {
  const std::string bytes = pattern_bytes(100000);
  put("src", bytes);
  put("other", "other bytes");
  struct stat other_st, st;
  ASSERT_EQ(0, stat(path("other").c_str(), &other_st));
  for (Placed placed : {PLACED_NOTHING, PLACED_LINK, PLACED_HARD_LINK, PLACED_FIFO}) {
    SCOPED_TRACE(kPlacedNames[placed]);
    unlink(path("dst").c_str());
    int made = placed == PLACED_NOTHING     ? 0
               : placed == PLACED_LINK      ? symlink(path("other").c_str(), path("dst").c_str())
               : placed == PLACED_HARD_LINK ? link(path("other").c_str(), path("dst").c_str())
                                            : mkfifo(path("dst").c_str(), 0600);
    ASSERT_EQ(0, made);
    ASSERT_EQ(0, file_copy_into_place(path("src").c_str(), path("dst").c_str()));
    ASSERT_EQ(0, lstat(path("dst").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, (unsigned)st.st_nlink);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(bytes == get(path("dst")));
    ASSERT_EQ(0, stat(path("other").c_str(), &st));
    EXPECT_EQ(other_st.st_ino, st.st_ino);
    EXPECT_EQ("other bytes", get(path("other")));
  }
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(path("src").c_str(), path("alias").c_str()));
  put("empty", "");
  for (const char* source : {"fifo", "alias", "empty", "missing"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(-1, file_copy_into_place(path(source).c_str(), path("new").c_str()));
    EXPECT_FALSE(exists(path("new")));
  }
  // A destination of the longest name: its temporary's name is shortened.
  const std::string longest = path(std::string(FILES_NAME_MAX, 'n'));
  ASSERT_EQ(0, file_copy_into_place(path("src").c_str(), longest.c_str()));
  EXPECT_TRUE(bytes == get(longest));
  // Only the source, the other file, the copies, the FIFO, the link and the
  // empty file: no temporary left.
  size_t names = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names += e.path().filename().string()[0] != '.';
  EXPECT_EQ(7u, names);
}

// ---- Directories and status -------------------------------------------------------------

TEST_F(FilesTest, MakeDirectoriesPrivateWhateverTheUmask) {
  mode_t old = umask(0777);
  std::string deep = path("a/b/c");
  EXPECT_EQ(mkdir_default(deep.c_str()), 0);
  umask(old);
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(p)), 0700u) << p;

  EXPECT_EQ(mkdir_default(deep.c_str()), 0);  // already there
  EXPECT_EQ(mkdir_path(path("m").c_str(), 0750), 0);
  EXPECT_EQ(mode_of(path("m")), 0750u);
  EXPECT_EQ(mkdir_default("kestro-relative-missing/child"), -1);
  EXPECT_EQ(mkdir_default("   "), -1);

  put("file", "x");
  EXPECT_EQ(mkdir_default(path("file").c_str()), -1);
  EXPECT_EQ(mkdir_default(path("file/below").c_str()), -1);
  EXPECT_EQ(mkdir_one(path("file").c_str(), 0700), -1);  // a file is no directory
}

TEST_F(FilesTest, MakeParentsOnly) {
  std::string file = path("p/q/name.txt");
  EXPECT_EQ(mkdir_parents(file.c_str()), 0);
  EXPECT_EQ(dir_exists(path("p/q").c_str()), 0);
  EXPECT_FALSE(exists(file));
  put("plain", "x");
  EXPECT_EQ(mkdir_parents(path("plain").c_str()), -1);  // an existing file at the path

  EXPECT_EQ(dir_ensure(path("e").c_str()), 0);
  EXPECT_EQ(dir_exists(path("e").c_str()), 0);
  EXPECT_EQ(dir_ensure(path("e").c_str()), 0);
  EXPECT_EQ(dir_ensure(path("x/y").c_str()), -1);
}

TEST_F(FilesTest, StatusTests) {
  put("f", "12345");
  int64_t size = -1;
  EXPECT_EQ(file_exists(path("f").c_str(), &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file_exists(dir_.c_str(), &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(file_exists(path("missing").c_str(), nullptr), -1);
  EXPECT_EQ(dir_exists(dir_.c_str()), 0);
  EXPECT_EQ(dir_exists(path("f").c_str()), -1);

  struct timespec old_times[2] = {{time(nullptr) - 100, 0}, {time(nullptr) - 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), old_times, 0), 0);
  int64_t age = file_age(path("f").c_str());
  EXPECT_GE(age, 100);
  EXPECT_LE(age, 120);  // in seconds, not another unit
  EXPECT_EQ(file_age(path("missing").c_str()), -1);

  EXPECT_EQ(file_touch(path("f").c_str(), 5), 0);
  EXPECT_LE(file_age(path("f").c_str()), 1);
  EXPECT_EQ(file_touch(path("missing").c_str(), 5), -1);
  EXPECT_EQ(file_touch(dir_.c_str(), 5), -1);
}

TEST_F(FilesTest, SymbolicLinks) {
  put("target", "x");
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  EXPECT_EQ(file_is_symlink(path("link").c_str()), 1);
  EXPECT_EQ(file_is_symlink(path("target").c_str()), 0);
  EXPECT_EQ(file_is_symlink(path("missing").c_str()), -1);
  char* t = file_readlink(path("link").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "target");
  free(t);
  EXPECT_EQ(file_readlink(path("target").c_str()), nullptr);
}

TEST_F(FilesTest, DeleteFileInFolder) {
  ASSERT_EQ(mkdir_default(path("d/sub").c_str()), 0);
  std::string folder = path("d");
  struct Case {
    const char* name;
    std::string file;    // created first when not empty
    std::string target;  // path handed over
    std::string in;      // folder handed over
    int result;
    bool gone;
  } cases[] = {
      {"directly inside", path("d/a"), path("d/a"), folder, 0, true},
      {"folder with slash", path("d/b"), path("d/b"), folder + "/", 0, true},
      {"leading blanks", path("d/c"), "  " + path("d/c"), "  " + folder, 0, true},
      {"two levels below", path("d/sub/x"), path("d/sub/x"), folder, -1, false},
      {"sibling with common prefix", path("dx"), path("dx"), folder, -1, false},
      {"the folder itself", "", folder, folder, -1, true},
      {"blank folder", path("free"), path("free"), "  ", 0, true},
      {"missing file", "", path("d/none"), folder, 0, true},
      {"blank path", "", "   ", folder, -1, true},
      {"not removable", "", path("d/sub"), folder, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) {
      ASSERT_EQ(file_write(c.file.c_str(), "x", 1), 1);
    }
    EXPECT_EQ(delete_file_in(c.target.c_str(), c.in.c_str()), c.result);
    if (!c.file.empty()) {
      EXPECT_EQ(!exists(c.file), c.gone);
    }
  }
  EXPECT_EQ(dir_exists(path("d/sub").c_str()), 0);
}

// ---- Walks ---------------------------------------------------------------------------

struct Seen {
  std::vector<std::string> paths;
  int stop_after = 0;  // 0: never
};

int collect(void* user, const char* name, const char* full, const struct stat* st) {
  Seen* s = static_cast<Seen*>(user);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_STREQ(strrchr(full, '/') + 1, name);
  s->paths.push_back(full);
  return s->stop_after && (int)s->paths.size() >= s->stop_after;
}

TEST_F(FilesTest, WalkWithPattern) {
  ASSERT_EQ(mkdir_default(path("w/sub/deeper").c_str()), 0);
  put("w/a.tmp", "1");
  put("w/b.txt", "2");
  put("w/sub/.hidden.tmp", "3");
  put("w/sub/deeper/c.tmp", "4");

  Seen all;
  EXPECT_EQ(dir_walk(path("w").c_str(), nullptr, &all, collect), 0);
  EXPECT_EQ(all.paths.size(), 4u);

  Seen tmp;
  EXPECT_EQ(dir_walk(path("w/").c_str(), "*.tmp", &tmp, collect), 0);
  std::set<std::string> got(tmp.paths.begin(), tmp.paths.end());
  EXPECT_EQ(got, (std::set<std::string>{path("w/a.tmp"), path("w/sub/.hidden.tmp"), path("w/sub/deeper/c.tmp")}));
}

TEST_F(FilesTest, WalkStopsAFolderAtNonZeroCallback) {
  ASSERT_EQ(mkdir_default(path("w").c_str()), 0);
  for (const char* n : {"1", "2", "3", "4"}) put(std::string("w/") + n, "x");
  Seen s;
  s.stop_after = 2;
  EXPECT_EQ(dir_walk(path("w").c_str(), nullptr, &s, collect), 0);
  EXPECT_EQ(s.paths.size(), 2u);
}

TEST_F(FilesTest, WalkRefusals) {
  Seen s;
  EXPECT_EQ(dir_walk(nullptr, nullptr, &s, collect), -1);
  EXPECT_EQ(dir_walk(path("missing").c_str(), nullptr, &s, collect), -1);
  std::string long_folder(FILES_WALK_DIR_MAX, 'a');
  long_folder[0] = '/';
  EXPECT_EQ(dir_walk(long_folder.c_str(), nullptr, &s, collect), -1);
  EXPECT_EQ(dir_count_old(long_folder.c_str(), 0), -1);
  EXPECT_TRUE(s.paths.empty());
}

TEST_F(FilesTest, WalkSkipsEntriesWhosePathIsTooLong) {
  // A folder path of 240 characters; names that push the full path past 255
  // characters are skipped rather than cut into another path.
  std::string folder = dir_ + "/";
  folder += std::string(240 - folder.size(), 'f');
  ASSERT_EQ(mkdir_default(folder.c_str()), 0);
  std::string fits = folder + "/" + std::string(FILES_WALK_PATH_MAX - folder.size() - 1, 'k');
  std::string too_long = folder + "/" + std::string(FILES_WALK_PATH_MAX - folder.size(), 'k');
  ASSERT_EQ(fits.size(), (size_t)FILES_WALK_PATH_MAX);
  ASSERT_EQ(file_write(fits.c_str(), "x", 1), 1);
  ASSERT_EQ(file_write(too_long.c_str(), "x", 1), 1);

  Seen s;
  EXPECT_EQ(dir_walk(folder.c_str(), nullptr, &s, collect), 0);
  EXPECT_EQ(s.paths, std::vector<std::string>{fits});
}

TEST_F(FilesTest, WalkFollowsLinksButNotRoundInCircles) {
  ASSERT_EQ(mkdir_default(path("w/sub").c_str()), 0);
  ASSERT_EQ(mkdir_default(path("other").c_str()), 0);
  put("w/sub/f", "x");
  put("other/g", "x");
  ASSERT_EQ(symlink(path("w").c_str(), path("w/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(path("w").c_str(), path("w/sub/up2").c_str()), 0);
  ASSERT_EQ(symlink(path("other").c_str(), path("w/elsewhere").c_str()), 0);
  Seen s;
  EXPECT_EQ(dir_walk(path("w").c_str(), nullptr, &s, collect), 0);
  std::multiset<std::string> got(s.paths.begin(), s.paths.end());
  EXPECT_EQ(got, (std::multiset<std::string>{path("w/sub/f"), path("w/elsewhere/g")}));
}

TEST_F(FilesTest, CountOldFiles) {
  ASSERT_EQ(mkdir_default(path("t/sub").c_str()), 0);
  struct timespec old_times[2] = {{time(nullptr) - 3000, 0}, {time(nullptr) - 3000, 0}};
  for (const char* n : {"t/old1", "t/old2", "t/.old_hidden", "t/sub/old_below"}) {
    put(n, "x");
    ASSERT_EQ(utimensat(AT_FDCWD, path(n).c_str(), old_times, 0), 0);
  }
  put("t/new", "x");
  EXPECT_EQ(dir_count_old(path("t").c_str(), 1000), 2);
  EXPECT_EQ(dir_count_old(path("t").c_str(), 5000), 0);
  EXPECT_EQ(dir_count_old(path("missing").c_str(), 0), -1);
  EXPECT_EQ(dir_count_old(nullptr, 0), -1);
  EXPECT_TRUE(exists(path("t/old1")));  // nothing deleted
}

// ---- Locks ---------------------------------------------------------------------------

TEST_F(FilesTest, AdvisoryLockSeenFromAnotherProcess) {
  put("lock", "x");
  EXPECT_EQ(file_lock_state(path("lock").c_str()), 0);
  EXPECT_EQ(file_lock_state(path("missing").c_str()), -1);

  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path("lock").c_str(), O_RDWR);
    char c = fd_lock_write(fd) == 0 ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(file_lock_state(path("lock").c_str()), 1);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(file_lock_state(path("lock").c_str()), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

// ---- Temporary names -------------------------------------------------------------------

TEST_F(FilesTest, TempNamesAreUniqueAndCreatedPrivate) {
  char a[256], b[256];
  int la = temp_file_name(dir_.c_str(), "up", "jpg", a, sizeof a);
  int lb = temp_file_name(dir_.c_str(), "up", "jpg", b, sizeof b);
  ASSERT_GT(la, 0);
  ASSERT_GT(lb, 0);
  EXPECT_EQ(la, (int)strlen(a));
  EXPECT_STRNE(a, b);
  for (const char* name : {a, b}) {
    std::string s = name;
    // <dir>/up-yymmddhhmmss-XXXXXX.jpg
    ASSERT_EQ(s.size(), dir_.size() + strlen("/up-") + 12 + 1 + 6 + strlen(".jpg"));
    EXPECT_EQ(s.compare(0, dir_.size() + 4, dir_ + "/up-"), 0);
    EXPECT_EQ(s.substr(s.size() - 4), ".jpg");
    EXPECT_EQ(s.find("XXXXXX"), std::string::npos);
    int64_t size = -1;
    EXPECT_EQ(file_exists(name, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(mode_of(name), 0600u);
  }
}

TEST_F(FilesTest, TempNamesRespectTheBufferSize) {
  char small[24];
  memset(small, 'z', sizeof small);
  EXPECT_EQ(temp_file_name(dir_.c_str(), "p", "e", small, sizeof small), -1);
  EXPECT_EQ(small[0], 0);
  std::filesystem::directory_iterator it(dir_);
  EXPECT_EQ(it, std::filesystem::directory_iterator());  // nothing created

  EXPECT_EQ(temp_file_name_random(dir_.c_str(), "p", "e", small, sizeof small), -1);
  EXPECT_EQ(small[0], 0);
  char name[256];
  int len = temp_file_name_random(nullptr, nullptr, "bin", name, sizeof name);
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(name).compare(0, 9, "/tmp/tmp-"), 0);
  EXPECT_EQ(std::string(name).substr(len - 4), ".bin");
  EXPECT_FALSE(exists(name));  // named only
}

// ---- Names from paths and URLs ------------------------------------------------------------

TEST(FileNames, PathFileName) {
  struct {
    const char* in;
    size_t size;
    int result;
    const char* out;
  } cases[] = {
      {"/a/b/c.txt", 0, 0, "c.txt"},
      {"/a/b/c.txt;type=i", 0, 0, "c.txt"},
      {"image/png; charset=x", 0, 0, "png"},
      {"noslash", 64, -1, ""},
      {"   ", 64, -1, ""},
      {"/a/long.txt", 9, 0, "long.txt"},
      {"/a/long.txt", 8, -1, ""},
      {"/a/", 64, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(path_file_name(c.in, buf, c.size), c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(FileNames, UrlFileExtension) {
  struct {
    const char* in;
    size_t size;
    int result;
    const char* out;
  } cases[] = {
      {"archive.tar.gz", 16, 0, "gz"},
      {"http://example.com", 16, 0, "html"},
      {"https://example.com/", 16, 0, "html"},
      {"https://example.com/pic.JPG", 16, 0, "JPG"},
      {"http://h/dir.d/file", 16, 0, "html"},
      {"/plain/file", 16, -1, ""},
      {"plain", 16, -1, ""},
      {"HTTP://h/x.png", 16, 0, "png"},  // upper-case scheme is no scheme: still a name
      {"http://h/a.php?x=1", 16, 0, "php?x=1"},
      {"/x/a.b;c", 16, 0, "b"},
      {"http://h/a.png", 4, 0, "png"},
      {"http://h/a.png#top", 5, 0, "png"},
      {"http://h/a.png#top", 4, -1, ""},  // one more character of room when cut at '#'
      {"http://h/a.jpeg", 4, -1, ""},
      {"   ", 16, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[16];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(url_file_extension(c.in, buf, c.size), c.result);
    EXPECT_STREQ(buf, c.out);
  }

  char any[256];
  EXPECT_EQ(url_file_extension_any("/a/b.c.document", any), 0);
  EXPECT_STREQ(any, "document");
  std::string long_ext = "/a/x." + std::string(400, 'e');
  EXPECT_EQ(url_file_extension_any(long_ext.c_str(), any), 0);
  EXPECT_EQ(strlen(any), 253u);  // only the name's first 255 bytes are searched
}

TEST(FileNames, UrlFileName) {
  struct {
    const char* in;
    size_t size;
    int without;
    int result;
    const char* out;
  } cases[] = {
      {"http://h/", 64, 0, 0, "index.html"},
      {"http://h/", 64, 1, 0, "index"},
      {"https://h", 64, 0, 0, "index.html"},
      {"/a/b/", 64, 0, 0, ""},
      {"plain.txt", 64, 0, 0, "plain.txt"},
      {"http://h/a/b.tar.gz#frag", 64, 0, 0, "b.tar.gz"},
      {"http://h/a/b.tar.gz#frag", 64, 1, 0, "b.tar"},
      {"/a/abcdef", 4, 0, 0, "ab"},
      {"/a/abcdef", 1, 0, -1, ""},
      {"  ", 64, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(url_file_name(c.in, buf, c.size, c.without), c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(FileNames, FragmentsSchemesAndHome) {
  char a[] = "/a/b/#x/y";
  EXPECT_EQ(path_strip_fragment(a), 0);
  EXPECT_STREQ(a, "/a/b");
  char b[] = "/a//";
  EXPECT_EQ(path_strip_fragment(b), 0);
  EXPECT_STREQ(b, "/a");
  char blank[] = " ";
  EXPECT_EQ(path_strip_fragment(blank), -1);

  EXPECT_STREQ(strip_file_scheme("file:///x/y"), "/x/y");
  EXPECT_STREQ(strip_file_scheme("file://localhost/x"), "/x");
  EXPECT_STREQ(strip_file_scheme("file://host/x"), "file://host/x");
  EXPECT_STREQ(strip_file_scheme("/plain"), "/plain");
  EXPECT_EQ(strip_file_scheme(nullptr), nullptr);

  const char* saved = getenv("HOME");
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  char* h = home_dir_copy();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h, "/home/someone");
  free(h);
  unsetenv("HOME");
  h = home_dir_copy();
  struct passwd* pw = getpwuid(getuid());
  if (pw) {
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h, pw->pw_dir);
  }
  free(h);
  if (saved) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
