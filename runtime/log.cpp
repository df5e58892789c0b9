// Process-wide logging: one bounded line per call, written with one writev.
#include "runtime/log.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "runtime/thread.h"

namespace {
// Module state. Set, if at all, before threads start; the mask is read on
// every call and therefore kept atomic (relaxed: it only filters).
std::atomic<uint32_t> g_level{0};
int g_fd = 1;
log_callback_fn g_callback = nullptr;
int g_file_fd = 0;
char* g_prefix = nullptr;
std::atomic<int> g_configured{0};
FILE* g_stream = nullptr;

// The tail a cut line ends with.
const char kCutTail[4] = {'.', '.', '#', '\n'};

// The tag and the text go out as two pieces of one writev, so they need no joining in a buffer
// first. A null or empty tag takes no slot, and the text then moves into slot 0. The return value
// is writev's own, so a successful count covers the tag as well as the text.
ssize_t write_line(int fd, const char* tag, const char* text, size_t len) {
  struct iovec iov[2];
  int n = 0;
  if (tag && *tag) {
    iov[n].iov_base = const_cast<char*>(tag);
    iov[n].iov_len = strlen(tag);
    n++;
  }
  iov[n].iov_base = const_cast<char*>(text);
  iov[n].iov_len = len;
  n++;
  return writev(fd, iov, n);
}
}  // namespace

int log_printf(int level, const char* tag, const char* fmt, ...) {
  if (level != 0 && (level & g_level.load(std::memory_order_relaxed)) == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = log_vwrite(level, tag, fmt, ap);
  va_end(ap);
  return r;
}

int log_vwrite(int level, const char* tag, const char* fmt, va_list ap) {
  // The test is repeated because log_vwrite can be called directly, without passing through
  // log_printf. Level 0 skips the mask, so such lines go out even while the mask is 0.
  if (level != 0 && (level & g_level.load(std::memory_order_relaxed)) == 0) return 0;
  if (!tag) tag = g_prefix;
  // One byte beyond the line limit keeps a cut line NUL-terminated for the
  // callback; the formatter itself is held to LOG_LINE_MAX.
  char buf[LOG_LINE_MAX + 1];
  int n = vsnprintf(buf, LOG_LINE_MAX, fmt, ap);
  if (n < 0) return 0;
  size_t len = (size_t)n;
  // vsnprintf returns the length the whole text would have had, which is how a cut line is told
  // from one that fits. With n = 5000 the buffer holds 4194 characters and a NUL at offset 4194;
  // the tail then covers offsets 4191 to 4194, that NUL included, and the new terminator goes to
  // offset 4195.
  if (len >= (size_t)LOG_LINE_MAX) {
    memcpy(buf + LOG_LINE_MAX - sizeof kCutTail, kCutTail, sizeof kCutTail);
    len = LOG_LINE_MAX;
    buf[len] = '\0';
  }
  if (g_callback) {
    int r = g_callback(level, tag, buf);
    // Once a callback is set, g_fd is no longer written. The callback's result is returned only
    // while no file is open; otherwise the result of the file write takes its place.
    if (g_file_fd <= 0) return r;
    return (int)write_line(g_file_fd, tag, buf, len);
  }
  return (int)write_line(g_fd, tag, buf, len);
}

void log_format_time(uint64_t realtime_us_value, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  time_t secs = (time_t)(realtime_us_value / 1000000ULL);
  unsigned ms = (unsigned)((realtime_us_value / 1000ULL) % 1000ULL);
  struct tm tm;
  // If the conversion fails, the zeroed fields still print as a well-formed text with day 00 and
  // month 01.
  if (!localtime_r(&secs, &tm)) memset(&tm, 0, sizeof tm);
  // The day comes first and tm_mon counts from 0: 5 March, 14:07:09.042 gives "0503-140709-042",
  // which is 15 characters plus the NUL.
  snprintf(out, out_size, "%02d%02d-%02d%02d%02d-%03u", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec,
           ms);
}

const char* log_time_text(void) {
  // One buffer per thread: two threads logging at once never share it.
  static thread_local char text[32];
  log_format_time(realtime_us(), text, sizeof text);
  return text;
}

unsigned current_tid(void) { return sys_gettid(); }

uint64_t realtime_us(void) { return realtime_ns() / 1000ULL; }

uint64_t realtime_ms(void) { return realtime_us() / 1000ULL; }

void log_set_level(uint32_t mask) { g_level.store(mask, std::memory_order_relaxed); }

uint32_t log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

int log_set_fd(int fd) {
  if (fd < 1) return -1;
  int expected = 0;
  // The argument is checked before this exchange, so a rejected value does not use up the one
  // configuration shared with log_set_callback.
  if (!g_configured.compare_exchange_strong(expected, 1)) return -1;
  g_fd = fd;
  return 0;
}

int log_set_callback(log_callback_fn cb) {
  if (!cb) return -1;
  int expected = 0;
  if (!g_configured.compare_exchange_strong(expected, 1)) return -1;
  g_callback = cb;
  return 0;
}

int log_open_file(const char* path) {
  if (!path) {
    if (g_file_fd > 0) close(g_file_fd);
    g_file_fd = 0;
    return 0;
  }
  // The old file is closed before the new one is opened, so a failed open leaves no file at all.
  // The -1 then stored counts as closed in the "> 0" tests.
  if (g_file_fd > 0) close(g_file_fd);
  g_file_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return g_file_fd > 0 ? 0 : -1;
}

void log_set_prefix(const char* tag) {
  if (!tag) return;
  // The copy is made before the old prefix is freed, so a failed strdup keeps the old one.
  // log_vwrite reads g_prefix without a lock, so it must not be replaced while another thread is
  // logging.
  char* copy = strdup(tag);
  if (!copy) return;
  free(g_prefix);
  g_prefix = copy;
}

int log_get_fd(void) { return g_fd; }

FILE* log_stream(void) {
  if (g_stream) return g_stream;
  if (g_fd == 1) return stdout;
  if (g_fd == 2) return stderr;
  // A failed fdopen leaves g_stream null, so the caller gets null and the next call tries again.
  g_stream = fdopen(g_fd, "w");
  return g_stream;
}

void hex_dump(const void* buf, size_t len, const char* label) { hex_dump_grouped(buf, len, label, 0); }

void hex_dump_grouped(const void* buf, size_t len, const char* label, int group) {
  if (log_get_level() == 0) return;
  if (!buf) return;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  log_printf(1, nullptr, "D%s(%u)(hex_dump): %s: %zu bytes\n", log_time_text(), current_tid(), label ? label : "", len);
  for (size_t off = 0; off < len; off += 16) {
    // "%06x: " + 16 x ("%02x " + group blank) + 2 blanks + 16 chars + "\n"
    char line[160];
    size_t n = (size_t)snprintf(line, sizeof line, "%06zx: ", off);
    for (size_t i = 0; i < 16; i++) {
      // With group 4 the extra blank comes before bytes 4, 8 and 12. It is added past the end of
      // the data too, which keeps the text column of a short last row aligned.
      if (group > 1 && i != 0 && i % (size_t)group == 0) line[n++] = ' ';
      if (off + i < len) {
        n += (size_t)snprintf(line + n, sizeof line - n, "%02x ", p[off + i]);
      } else {
        memcpy(line + n, "   ", 3);
        n += 3;
      }
    }
    line[n++] = ' ';
    line[n++] = ' ';
    for (size_t i = 0; i < 16 && off + i < len; i++) {
      uint8_t c = p[off + i];
      line[n++] = (c >= '!' && c <= '~') ? (char)c : '.';
    }
    line[n] = '\0';
    log_printf(1, nullptr, "%s\n", line);
  }
}

void print_u64_array(const uint64_t* values, size_t count, const char* title) {
  printf("------ %s -------\n", title ? title : "");
  for (size_t i = 0; i < count; i++) {
    printf("%20" PRIu64 ",", values[i]);
    // Index 0 is excluded, so the first row holds nine values (0 to 8) and later full rows hold
    // eight.
    if (i != 0 && i % 8 == 0) printf("\n");
  }
  printf("\n");
  fflush(stdout);
}

#if defined(_WIN32)
// The Windows layer's error lines (platform/windows/system.h).
void win_log_error(const char* function, const char* format, ...) {
  char text[LOG_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_printf(0, nullptr, "E%s(%u)(%s): %s", log_time_text(), current_tid(), function, text);
}
#endif
