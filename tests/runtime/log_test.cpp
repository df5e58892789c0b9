// Log lines: exact forms, the line cap, the level mask, the one-shot sink
// setters and the debug printers. Output is captured through a pipe put over
// standard output (or, for the sink setters, in a forked child).
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "runtime/thread.h"

namespace {

// Puts a pipe over fd 1 for the life of the object; take() restores fd 1 and
// returns everything written meanwhile.
class StdoutCapture {
 public:
  // Text already buffered in stdout is flushed first, or it would land in the pipe and be captured
  // as log output.
  StdoutCapture() {
    fflush(stdout);
    EXPECT_EQ(0, pipe(fds_));
    saved_ = dup(1);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(1, dup2(fds_[1], 1));
    // Fd 1 is now the pipe's write end, so putting the old descriptor back over it closes that end
    // and lets the reader see end of file.
    close(fds_[1]);
  }
  ~StdoutCapture() { take(); }
  // Fd 1 is restored before the read loop, because read() returns 0 only once no write end is
  // open. Nothing drains the pipe before that, so the captured text must fit in the pipe's buffer.
  // A second call, such as the destructor's, finds saved_ negative and returns the same text.
  std::string take() {
    if (saved_ < 0) return out_;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    char buf[8192];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out_.append(buf, (size_t)n);
    close(fds_[0]);
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string out_;
};

// Day and month, then hour, minute and second, then milliseconds: 15 characters, as in
// 3112-235959-999.
const char* kTimeRe = "[0-3][0-9][01][0-9]-[0-2][0-9][0-5][0-9][0-6][0-9]-[0-9]{3}";

class LogTest : public ::testing::Test {
 protected:
  // The mask is process-wide, so it goes back to 0 for tests that expect debug output to be off.
  void TearDown() override { log_set_level(0); }
};

TEST_F(LogTest, LinesOfEachFormHaveTheExactPrefix) {
  StdoutCapture cap;
  LOG_E("plain %d\n", 7);
  LOG_EF("conn_open", "state %s\n", "up");
  LOG_C("db_exec", "disk full\n");
  LOG_BUG("tlv_get", "bad maxlen: %u\n", 3u);
  // Capture ends before the checks, so that failure messages reach the real standard output.
  std::string out = cap.take();

  std::string tid = std::to_string(sys_gettid());
  std::string t = kTimeRe;
  // The E forms run the letter straight into the time, while the C form puts the time in
  // parentheses of its own. A BUG line is an E line with a marker before its text.
  std::regex re("E" + t + "\\(" + tid + "\\): plain 7\n" +                  //
                "E" + t + "\\(" + tid + "\\)\\(conn_open\\): state up\n" +  //
                "\\*\\*C\\*\\*\\(" + t + "\\)\\(" + tid + "\\)\\(db_exec\\): disk full\n" + "E" + t + "\\(" + tid +
                "\\)\\(tlv_get\\): \\*\\*\\* BUG \\*\\*\\* bad maxlen: 3\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// Level 0 passes under every mask tried here, and other levels need their bit set: mask 2 drops
// level 1 and lets level 2 through. A dropped line returns 0, a written one its byte count, 6 for
// "shown\n".
TEST_F(LogTest, LevelMaskFiltersDebugLinesOnly) {
  StdoutCapture cap;
  EXPECT_EQ(0, log_printf(1, nullptr, "hidden\n"));
  LOG_D("f", "hidden too\n");
  EXPECT_EQ(6, log_printf(0, nullptr, "shown\n"));
  log_set_level(2);
  EXPECT_EQ(0, log_printf(1, nullptr, "other bit\n"));
  EXPECT_EQ(6, log_printf(2, nullptr, "bit 1\n"));
  log_set_level(1);
  EXPECT_EQ(1u, log_get_level());
  LOG_D("fn", "debug %d\n", 1);
  log_set_level(0);
  EXPECT_EQ(0, log_printf(2, nullptr, "gone\n"));
  std::string out = cap.take();
  std::regex re("shown\nbit 1\nD" + std::string(kTimeRe) + "\\([0-9]+\\)\\(fn\\): debug 1\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// A text of LOG_LINE_MAX bytes or more keeps its first LOG_LINE_MAX - 4 bytes and ends in the four
// bytes "..#\n". With the cap at 4195 that is 4191 + 4, whether the text had 4195 bytes or 20000.
TEST_F(LogTest, LongLinesAreCutToTheCapWithTheirEnding) {
  struct Case {
    size_t text_len;
    size_t out_len;
    bool cut;
  };
  const Case cases[] = {
      {LOG_LINE_MAX - 2, LOG_LINE_MAX - 2, false},  // 4193
      {LOG_LINE_MAX - 1, LOG_LINE_MAX - 1, false},  // 4194: the longest whole line
      {LOG_LINE_MAX, LOG_LINE_MAX, true},           // 4195
      {LOG_LINE_MAX + 1, LOG_LINE_MAX, true},      {20000, LOG_LINE_MAX, true},
  };
  for (const Case& c : cases) {
    std::string text(c.text_len, 'x');
    for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
    StdoutCapture cap;
    int r = log_printf(0, nullptr, "%s", text.c_str());
    std::string out = cap.take();
    // This must stop the test on a mismatch, since substr() below throws if the output is shorter
    // than its start position.
    ASSERT_EQ(c.out_len, out.size()) << c.text_len;
    EXPECT_EQ((int)c.out_len, r);
    if (c.cut) {
      EXPECT_EQ(text.substr(0, LOG_LINE_MAX - 4), out.substr(0, LOG_LINE_MAX - 4));
      EXPECT_EQ("..#\n", out.substr(LOG_LINE_MAX - 4));
    } else {
      EXPECT_EQ(text, out);
    }
  }
}

TEST_F(LogTest, TagPrecedesTheTextInOneWrite) {
  StdoutCapture cap;
  int r = log_printf(0, "[app] ", "hello\n");
  std::string out = cap.take();
  EXPECT_EQ("[app] hello\n", out);
  EXPECT_EQ(12, r);  // the writev result counts both pieces
}

TEST_F(LogTest, TimeTextOfKnownInstants) {
  const char* old_tz = getenv("TZ");
  // The text is copied because setenv() may invalidate the pointer that getenv() returned.
  std::string saved = old_tz ? old_tz : "";
  struct Case {
    const char* tz;
    int year, mon, day, hour, min, sec;  // UTC
    unsigned us;
    const char* expect;
  };
  const Case cases[] = {
      {"UTC", 2023, 12, 31, 23, 59, 59, 999999, "3112-235959-999"},
      {"UTC", 2024, 3, 5, 14, 7, 9, 42000, "0503-140709-042"},
      {"UTC", 2024, 1, 1, 0, 0, 0, 999, "0101-000000-000"},
      {"EST5", 2024, 3, 5, 19, 7, 9, 42500, "0503-140709-042"},  // local time, 5 h west
      {"EST5", 2024, 1, 1, 3, 0, 0, 0, "3112-220000-000"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    // timegm() reads the fields as UTC whatever TZ says, so only the formatting depends on the
    // zone. Microseconds are cut, not rounded: 42500 gives 042 and 999 gives 000.
    uint64_t us = (uint64_t)timegm(&tm) * 1000000ULL + c.us;
    // Exactly 15 characters and the terminator.
    char out[16];
    log_format_time(us, out, sizeof out);
    EXPECT_STREQ(c.expect, out) << c.tz << " " << c.year << "-" << c.mon << "-" << c.day;
  }
  // A variable that was unset has to be removed again; saved alone could not tell that case from
  // an empty value.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LogTest, TimeTextIsNowAndKeptPerThread) {
  const char* a = log_time_text();
  EXPECT_TRUE(std::regex_match(a, std::regex(kTimeRe))) << a;
  // Both sides are char pointers, so this compares addresses and not text.
  EXPECT_EQ(a, log_time_text());  // the same buffer for the same thread
  EXPECT_EQ(15u, strlen(a));
  uint64_t us = realtime_us();
  uint64_t ms = realtime_ms();
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms - us / 1000, 20000u);  // the same clock in ms, not another unit
  uint64_t wall = (uint64_t)time(nullptr);
  // The smaller value is taken from the larger because an unsigned difference would wrap.
  EXPECT_LE(us / 1000000 > wall ? us / 1000000 - wall : wall - us / 1000000, 2u);
  EXPECT_EQ(current_tid(), sys_gettid());
}

TEST_F(LogTest, HexDumpIsSilentWhileTheMaskIsZero) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  StdoutCapture cap;
  hex_dump(bytes, sizeof bytes, "rec");
  hex_dump_grouped(bytes, sizeof bytes, "rec", 4);
  EXPECT_EQ("", cap.take());
}

TEST_F(LogTest, HexDumpLinesWhenTheMaskEnablesThem) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; i++) bytes[i] = (uint8_t)(0x1E + i);  // 0x1E..0x31: two unprintable first
  log_set_level(1);
  StdoutCapture cap;
  hex_dump_grouped(bytes, sizeof bytes, "rec", 4);
  hex_dump(bytes, 3, nullptr);
  std::string out = cap.take();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  // One header and two rows (16 + 4 bytes), then one header and one row. The indexing below relies
  // on this count.
  ASSERT_EQ(5u, lines.size()) << out;
  std::string head = "D" + std::string(kTimeRe) + "\\([0-9]+\\)\\(hex_dump\\): ";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "rec: 20 bytes"))) << lines[0];
  // The blank, 0x20, is shown as a dot too, which makes three dots before the exclamation mark.
  EXPECT_EQ("000000: 1e 1f 20 21  22 23 24 25  26 27 28 29  2a 2b 2c 2d   ...!\"#$%&'()*+,-", lines[1]);
  // 12 empty positions of three blanks, three group blanks, then the two blanks.
  EXPECT_EQ("000010: 2e 2f 30 31 " + std::string(12 * 3 + 3 + 2, ' ') + "./01", lines[2]);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + ": 3 bytes"))) << lines[3];
  EXPECT_EQ("000000: 1e 1f 20 " + std::string(13 * 3 + 2, ' ') + "...", lines[4]);
}

TEST_F(LogTest, PrintU64ArrayBreaksAfterIndexEight) {
  uint64_t v[10];
  for (int i = 0; i < 10; i++) v[i] = (uint64_t)i * 1000;
  // The largest value has 20 digits and fills the column width, so it gets no padding.
  v[9] = UINT64_MAX;
  StdoutCapture cap;
  print_u64_array(v, 10, "ids");
  std::string out = cap.take();
  std::string first;
  for (int i = 0; i < 9; i++) {
    char b[32];
    snprintf(b, sizeof b, "%20llu,", (unsigned long long)v[i]);
    first += b;
  }
  EXPECT_EQ("------ ids -------\n" + first + "\n18446744073709551615,\n", out);
}

// Holds in any test order, because the sink setters run only in forked children.
TEST_F(LogTest, LogStreamOfStandardOutput) {
  EXPECT_EQ(1, log_get_fd());
  EXPECT_EQ(stdout, log_stream());
}

// The sink can be configured once per process, so each scenario runs in a
// child; the child's exit status carries the first failed step (0: all ok).
int run_child(int (*body)(const char* dir), const char* dir) {
  // Otherwise the child would inherit a copy of the unflushed text and could print it a second
  // time.
  fflush(stdout);
  pid_t pid = fork();
  // _exit() keeps the child from running the parent's exit handlers or returning into the test
  // runner.
  if (pid == 0) _exit(body(dir));
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, above every step number used below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::string g_cb_text;
int g_cb_level = -1;
int record_cb(int level, const char* tag, const char* text) {
  g_cb_level = level;
  g_cb_text = std::string(tag ? tag : "") + text;
  // A value that differs from the byte counts of the lines sent, so log_printf's result shows
  // which sink supplied it.
  return 42;
}

std::string read_all(int fd) {
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  return s;
}

int fd_sink_child(const char*) {
  int p[2];
  if (pipe(p) != 0) return 1;
  if (log_set_fd(0) != -1) return 2;  // refused, and does not configure
  if (log_set_fd(p[1]) != 0) return 3;
  if (log_set_fd(1) != -1) return 4;
  if (log_set_callback(record_cb) != -1) return 5;
  if (log_get_fd() != p[1]) return 6;
  log_set_prefix("T: ");
  log_printf(0, nullptr, "to pipe\n");
  log_printf(0, "X: ", "own tag\n");
  log_set_prefix(nullptr);  // changes nothing
  log_printf(0, nullptr, "again\n");
  FILE* f = log_stream();
  if (!f || f == stdout || f != log_stream()) return 7;
  // read_all() ends only when no write end is left open, so both the descriptor and the stream are
  // closed first.
  close(p[1]);
  fclose(f);
  if (read_all(p[0]) != "T: to pipe\nX: own tag\nT: again\n") return 8;
  return 0;
}

int callback_sink_child(const char* dir) {
  // A refused null callback does not use up the single configuration, as the next step shows.
  if (log_set_callback(nullptr) != -1) return 1;
  if (log_set_callback(record_cb) != 0) return 2;
  if (log_set_fd(5) != -1) return 3;
  if (log_set_callback(record_cb) != -1) return 4;
  if (log_printf(0, "t:", "cb only\n") != 42) return 5;
  if (g_cb_text != "t:cb only\n" || g_cb_level != 0) return 6;
  std::string path = std::string(dir) + "/log.txt";
  if (log_open_file(path.c_str()) != 0) return 7;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 8;
  // With a file open the callback still gets the line, but the result is the file's 7 bytes
  // instead of 42.
  if (log_printf(0, "t:", "both\n") != 7) return 9;  // the file write's count
  if (g_cb_text != "t:both\n") return 10;
  log_open_file(nullptr);
  if (log_printf(0, nullptr, "cb again\n") != 42) return 11;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || read_all(fd) != "t:both\n") return 12;
  close(fd);
  std::string missing = std::string(dir) + "/no/such/dir/log.txt";
  // A failed open leaves the callback sink working.
  if (log_open_file(missing.c_str()) != -1) return 13;
  if (log_printf(0, nullptr, "still cb\n") != 42 || g_cb_text != "still cb\n") return 14;
  return 0;
}

TEST_F(LogTest, DescriptorSinkIsSetOnceAndRefusesTheCallbackAfter) { EXPECT_EQ(0, run_child(fd_sink_child, nullptr)); }

TEST_F(LogTest, CallbackSinkIsSetOnceAndMirrorsToTheLogFile) {
  // mkdtemp() rewrites the X's in place, so this must be a writable array.
  char dir[] = "/tmp/kestro_log_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  EXPECT_EQ(0, run_child(callback_sink_child, dir));
  unlink((std::string(dir) + "/log.txt").c_str());
  rmdir(dir);
}

}  // namespace
