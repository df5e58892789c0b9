// A resumed download takes its partial file as it is: its cost does not
// grow with the file (no byte of it is read or written again, no room is
// needed for a second copy), a disk short of room still resumes with a
// Range, a failure for a cause that is not the file's keeps the file and
// says the cause, and a download killed while it holds its partial file
// leaves it for the next resume.
//
// "Bytes written" is the process's wchar (/proc/self/io): every byte passed
// to write and pwrite, which is where a copy of the partial file would
// show; the test servers send with send, which it does not count.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/file_calls.h"
#include "runtime/files.h"
#include "services/http_request.h"
#include "support/hold_refusal.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_folder.h"

namespace {

const int64_t kMiB = 1 << 20;

// The bytes this process has passed to write and pwrite so far, or -1
// where the system keeps no such count.
int64_t bytes_written() {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[128];
  long long v = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "wchar: %lld", &v) == 1) break;
  }
  fclose(f);
  return v;
}

// Names in a folder but "." and "..", sorted.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(dir);
  return names;
}

// The last n bytes of the file at path.
std::string tail_of(const std::string& path, size_t n) {
  std::string bytes(n, 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const off_t end = lseek(fd, 0, SEEK_END);
  const ssize_t got = end >= (off_t)n ? pread(fd, &bytes[0], n, end - (off_t)n) : -1;
  close(fd);
  return got == (ssize_t)n ? bytes : "";
}

// Downloads url to target with HTTP_RESUME: http_request's result. A
// download refused before it started had no done callback to free its
// container: freed here. wait_ms (0: the client's own) bounds the waits for
// the answer's head and for each read of its body.
int resume(Events* ev, const std::string& url, const std::string& target, int32_t wait_ms = 0) {
  Container* c = new_container(ev, url);
  c->download = target;
  c->req.download_path = c->download.c_str();
  c->req.flags = HTTP_RESUME;
  c->req.header_timeout = c->req.body_timeout = wait_ms;
  int result = http_request(&c->req);
  if (ev->dones == 0) delete c;
  return result;
}

// Serves an entity of total bytes whose first bytes a partial file holds:
// only "Range: bytes=<from>-" with the entity's validator is answered (206
// with the rest, tail); anything else gets a 412, so a download that did
// not resume from its partial file fails.
void serve_rest(HttpTestServer* server, int64_t from, const std::string& tail) {
  const int64_t total = from + (int64_t)tail.size();
  http_test_server_set_handler(server, [from, total, tail](const HtsRequest& req, HtsReply* reply) {
    if (hts_header(req, "Range") != "bytes=" + std::to_string(from) + "-" || hts_header(req, "If-Range") != "\"v\"") {
      *reply = hts_answer(412, "");
      return 1;
    }
    *reply = hts_answer(206, tail,
                        {"ETag: \"v\"", "Content-Range: bytes " + std::to_string(from) + "-" +
                                            std::to_string(total - 1) + "/" + std::to_string(total)});
    return 1;
  });
}

// A partial file of size bytes (a hole when sparse, else the entity's first
// bytes), its validator beside it, last changed age seconds ago.
void make_partial(const std::string& partial, int64_t size, bool sparse, const std::string& entity, time_t age) {
  if (sparse) {
    write_all(partial, "");
    ASSERT_EQ(0, truncate(partial.c_str(), size));
  } else {
    write_all(partial, entity.substr(0, (size_t)size));
  }
  write_all(partial + ".validator", "\"v\"");
  if (age) {
    struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, partial.c_str(), times, 0));
  }
}

// A resume asks for the rest of its partial file at once, whatever the
// file's size and the room left on its disk: a 1 GiB partial file (a hole,
// so that it needs no room) on the test's own folder and on a 16 MiB file
// system, and a partial file of 7.9 MiB (real bytes) on a file system of
// 12 MiB, new and older than 300 s. It writes what it receives and no more:
// at most 64 MiB besides (a copy of the partial file wrote all of it,
// 1 GiB, and needed room for it: on the small file systems the resume
// failed at once, or a partial file older than 300 s was removed and the
// whole file fetched again).
TEST(HttpPartialTake, AResumeAsksForTheRestWhateverTheSizeAndTheRoomLeft) {
  if (bytes_written() < 0) GTEST_SKIP() << "no /proc/self/io here";
  const struct {
    const char* name;
    size_t disk;  // bytes of a file system of its own, 0: the test's folder
    int64_t partial;
    bool sparse;
    time_t age;
  } cases[] = {
      {"1 GiB partial file", 0, 1024 * kMiB, true, 0},
      {"1 GiB partial file on a 16 MiB file system", 16 * kMiB, 1024 * kMiB, true, 0},
      {"7.9 MiB partial file on a 12 MiB file system", 12 * kMiB, 79 * kMiB / 10, false, 0},
      {"7.9 MiB partial file older than 300 s on a 12 MiB file system", 12 * kMiB, 79 * kMiB / 10, false, 400},
  };
  const std::string tail = pattern(64 * 1024, 71);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<SmallDisk> disk(k.disk ? new SmallDisk(k.disk) : nullptr);
    if (disk && disk->path.empty()) {
      ADD_FAILURE() << "no small file system: " << disk->reason;
      continue;
    }
    const std::string folder = disk ? disk->path : temp_dir();
    const std::string target = folder + "/movie.bin";
    PlainServer s;
    const std::string url = s.url("/movie.bin");
    const std::string partial = partial_path_of(url, target);
    const std::string entity = k.sparse ? "" : pattern((size_t)k.partial, 72);
    make_partial(partial, k.partial, k.sparse, entity, k.age);
    serve_rest(&s.server, k.partial, tail);
    Events ev;
    const int64_t before = bytes_written();
    const int result = resume(&ev, url, target);
    const int64_t written = bytes_written() - before;
    EXPECT_EQ(0, result) << ev.fail_text;
    const std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
    EXPECT_EQ(1u, seen.size()) << "requests";
    EXPECT_EQ("bytes=" + std::to_string(k.partial) + "-", seen.empty() ? "(none)" : hts_header(seen[0], "Range"));
    EXPECT_LT(written, 64 * kMiB) << "bytes written by the resume";
    struct stat st = {};
    EXPECT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(k.partial + (int64_t)tail.size(), (int64_t)st.st_size);
    EXPECT_TRUE(tail_of(target, tail.size()) == tail);
    if (!k.sparse) {
      EXPECT_TRUE(read_all(target) == entity + tail);
    }
    EXPECT_EQ(std::set<std::string>{"movie.bin"}, names_in(folder));
    unlink(target.c_str());
    if (!k.disk) remove_tree(folder);
  }
}

// A partial file that cannot be taken for a cause that is not its own (the
// rename that takes it fails with EIO) is kept, even when older than 300 s,
// and the log line names the cause; the download fails at once. A second
// name of another file at the partial file's name is refused, and its line
// says so. (The cause was not told, and a partial file so kept was removed
// as an unusable one and the whole file fetched again.)
const char* g_partial = nullptr;

// True (errno EIO) when a rename from or to the partial file's name is to fail.
bool partial_rename_fails(const char* from, const char* to) {
  if (!g_partial || (strcmp(from, g_partial) != 0 && strcmp(to, g_partial) != 0)) return false;
  errno = EIO;
  return true;
}
int failing_partial_rename(const char* from, const char* to) {
  return partial_rename_fails(from, to) ? -1 : kSystemFileCalls.rename(from, to);
}
int failing_partial_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return partial_rename_fails(from, to) ? -1 : kSystemFileCalls.rename_at(from_dir, from, to_dir, to);
}

TEST(HttpPartialTake, APartialFileThatCannotBeTakenIsKeptAndTheLineSaysWhy) {
  const std::string entity = pattern(100000, 73);
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "a second name of another file" : "the rename fails with EIO");
    const std::string folder = temp_dir();
    const std::string target = folder + "/doc.bin";
    PlainServer s;
    const std::string url = s.url("/doc.bin");
    HtsReply r = hts_file("", entity);
    r.etag = "\"v\"";
    r.repeat = 1;
    http_test_server_add(&s.server, "/doc.bin", r);
    const std::string partial = partial_path_of(url, target);
    const std::string other = folder + "/other.bin";
    if (hard_link) {
      write_all(other, entity.substr(0, 4000));
      ASSERT_EQ(0, link(other.c_str(), partial.c_str()));
    } else {
      make_partial(partial, 4000, false, entity, 400);
    }
    struct stat was;
    ASSERT_EQ(0, stat(partial.c_str(), &was));
    g_partial = partial.c_str();
    if (!hard_link) {
      g_file_calls.rename = failing_partial_rename;
      g_file_calls.rename_at = failing_partial_rename_at;
    }
    LogCapture log;
    Events ev;
    const int result = resume(&ev, url, target);
    g_file_calls = kSystemFileCalls;
    g_partial = nullptr;
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, http_test_server_requests(&s.server).size());
    struct stat st;
    ASSERT_EQ(0, lstat(partial.c_str(), &st)) << "the partial file was removed";
    EXPECT_EQ(was.st_ino, st.st_ino);
    EXPECT_TRUE(read_all(partial) == entity.substr(0, 4000));
    if (hard_link) {
      EXPECT_EQ(1u, log.count("temp download file has another name (a hard link): " + partial));
    } else {
      EXPECT_EQ(1u, log.count("Unable to take temp download file " + partial + ": " + strerror(EIO) + " (errno " +
                              std::to_string(EIO) + ")"));
    }
    EXPECT_EQ(0u, log.count("no regular file"));
    remove_tree(folder);
  }
}

// Where the file system takes no lock on a folder (an NFS client locks
// only a file open for writing), a download holds its partial file instead
// and resumes it; where it takes no lock at all, the download fails at once
// with a line that names that cause, and keeps its partial file. No take
// folder is left either way. (Every download failed as "in use by another
// download" and left an empty take folder.)
TEST(HttpPartialTake, ADownloadWhereAFolderTakesNoLockResumesOrSaysWhy) {
  const struct {
    const char* name;
    int hold_error;  // errno of a hold on a folder (and on a file too, files)
    bool files;
  } cases[] = {
      {"folders take no lock", EBADF, false},
      {"nothing takes a lock", ENOLCK, true},
  };
  const std::string head = pattern(4000, 76), tail = pattern(30000, 77);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = temp_dir();
    const std::string target = folder + "/doc.bin";
    PlainServer s;
    const std::string url = s.url("/doc.bin");
    const std::string partial = partial_path_of(url, target);
    make_partial(partial, (int64_t)head.size(), false, head, 0);
    serve_rest(&s.server, (int64_t)head.size(), tail);
    LogCapture log;
    Events ev;
    int result;
    {
      HoldRefusal refusal(k.hold_error, k.files);
      result = resume(&ev, url, target);
    }
    const std::string partial_name = partial.substr(folder.size() + 1);
    if (k.files) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(0u, http_test_server_requests(&s.server).size());
      EXPECT_TRUE(read_all(partial) == head);
      EXPECT_EQ(1u, log.count("Unable to take temp download file " + partial + ": " + strerror(k.hold_error) +
                              " (errno " + std::to_string(k.hold_error) + ")"));
      EXPECT_EQ((std::set<std::string>{partial_name, partial_name + ".validator"}), names_in(folder));
    } else {
      EXPECT_EQ(0, result) << ev.fail_text;
      EXPECT_EQ(1u, http_test_server_requests(&s.server).size());
      EXPECT_TRUE(read_all(target) == head + tail);
      EXPECT_EQ(std::set<std::string>{"doc.bin"}, names_in(folder));
    }
    EXPECT_EQ(0u, log.count("in use by another download"));
    remove_tree(folder);
  }
}

// A download killed while it holds its partial file (taken into its
// folder, bytes written into it) leaves it for the next resume, which asks
// for the rest of it and, once done, leaves nothing but the target.
TEST(HttpPartialTake, ADownloadKilledWhileItHoldsItsPartialFileLeavesItForTheNextResume) {
  const std::string folder = temp_dir();
  const std::string target = folder + "/song.bin";
  PlainServer s;
  const std::string url = s.url("/song.bin");
  const std::string entity = pattern(300000, 74);
  HtsReply r = hts_file("", entity);
  r.etag = "\"v\"";
  http_test_server_add(&s.server, "/song.bin", r);
  const std::string partial = partial_path_of(url, target);
  make_partial(partial, 1000, false, entity, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileTaken taken;
    if (file_take(partial.c_str(), &taken) != 0) _exit(2);
    if (pwrite(taken.fd, entity.data() + 1000, 500, 1000) != 500) _exit(3);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not take the partial file: " << status;
  Events ev;
  EXPECT_EQ(0, resume(&ev, url, target)) << ev.fail_text;
  const std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("bytes=1500-", hts_header(seen[0], "Range"));
  EXPECT_TRUE(read_all(target) == entity);
  EXPECT_EQ(std::set<std::string>{"song.bin"}, names_in(folder));
  remove_tree(folder);
}

// A download of 256 MiB cut four times (the server closes the connection
// after 20, 40, 60 and 80 percent of the file) and resumed each time writes
// the file's bytes once: at most 320 MiB in all (each resume's copy of its
// partial file made it 768 MiB in all). The entity repeats a 64 KiB pattern.
TEST(HttpPartialTake, ADownloadCutFourTimesWritesItsBytesOnce) {
  if (bytes_written() < 0) GTEST_SKIP() << "no /proc/self/io here";
  const int64_t size = 256 * kMiB, fifth = size / 5;
  const std::string unit = pattern(65536, 75);
  auto bytes_of = [&unit](int64_t from, int64_t to) {
    std::string bytes;
    bytes.reserve((size_t)(to - from));
    for (int64_t at = from; at < to;) {
      const size_t in_unit = (size_t)(at % (int64_t)unit.size());
      const size_t n = (size_t)std::min<int64_t>(to - at, (int64_t)(unit.size() - in_unit));
      bytes.append(unit, in_unit, n);
      at += (int64_t)n;
    }
    return bytes;
  };
  PlainServer s;
  std::atomic<int> answers{0};  // the handler runs on each connection's thread
  http_test_server_set_handler(&s.server, [&](const HtsRequest& req, HtsReply* reply) {
    const std::string range = hts_header(req, "Range");
    const int64_t from = range.empty() ? 0 : std::stoll(range.substr(6));
    const int answer = ++answers;
    const int64_t cut = std::min(size, fifth * answer);
    std::vector<std::string> headers = {"ETag: \"v\"", "Content-Length: " + std::to_string(size - from)};
    if (from > 0) {
      headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                        std::to_string(size));
    }
    *reply = hts_answer(from > 0 ? 206 : 200, bytes_of(from, answer < 5 ? cut : size), headers);
    reply->close_after = 1;
    return 1;
  });
  const std::string folder = temp_dir();
  const std::string target = folder + "/big.bin";
  const std::string url = s.url("/big.bin");
  const int64_t before = bytes_written();
  // The server builds each answer of 51 MiB whole before it sends its
  // head: the waits are a guard far beyond that on a loaded machine.
  int results[5];
  for (int& result : results) {
    Events ev;
    result = resume(&ev, url, target, 300000);
  }
  const int64_t written = bytes_written() - before;
  for (int i = 0; i < 4; i++) EXPECT_EQ(-1, results[i]) << "cut " << i;
  EXPECT_EQ(0, results[4]);
  const std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(5u, seen.size());
  for (int i = 1; i < 5; i++) EXPECT_EQ("bytes=" + std::to_string(fifth * i) + "-", hts_header(seen[i], "Range"));
  EXPECT_LE(written, 320 * kMiB) << "bytes written";
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(size, (int64_t)st.st_size);
  EXPECT_TRUE(tail_of(target, 100000) == bytes_of(size - 100000, size));
  EXPECT_EQ(std::set<std::string>{"big.bin"}, names_in(folder));
  remove_tree(folder);
}

}  // namespace
