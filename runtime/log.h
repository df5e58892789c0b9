// Process-wide printf-style logging.
//
// Callers write the whole prefix into their format; the writer only adds an
// optional tag. The line forms in use:
//   "E%s(%u): "          ordinary line          (time text, thread id)
//   "E%s(%u)(%s): "      ordinary, names the function
//   "D%s(%u)(%s): "      debug, level 1 (printed only when the mask allows)
//   "**C**(%s)(%u)(%s): " critical
// The macOS and Windows builds print every ordinary line in the form that
// names the function: there LOG_E adds the caller's function name.
// A line is formatted into at most LOG_LINE_MAX bytes and written with one
// writev (tag, then text), so lines of different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/platform.h"

enum { LOG_LINE_MAX = 4195 };

typedef int (*log_callback_fn)(int level, const char* tag, const char* text);

// A line of level L other than 0 is written only when L & mask is not 0
// (the test comes before any formatting). Texts longer than LOG_LINE_MAX - 1
// bytes keep their first LOG_LINE_MAX - 4 bytes followed by "..#\n". Without
// a callback the (tag, text) pair goes to the log descriptor (1) with one
// writev, whose result is returned; a formatting error writes nothing and
// returns 0. Never log tokens, cookies, passwords or keys.
int log_printf(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int log_vwrite(int level, const char* tag, const char* fmt, va_list ap);

// Time text "%02d%02d-%02d%02d%02d-%03u" of now (local time), in a buffer of
// the calling thread, valid until that thread asks again.
const char* log_time_text(void);
// Formats the time text of a real-time reading (microseconds) into out
// (at least 16 bytes). Used by log_time_text; exposed for tests.
void log_format_time(uint64_t realtime_us_value, char* out, size_t out_size);
unsigned current_tid(void);
uint64_t realtime_us(void);
uint64_t realtime_ms(void);

// Module settings; nothing in the library calls the setters, and they are
// meant to run before threads start. log_set_fd (fd >= 1) and
// log_set_callback (non-NULL) succeed once between them: the first success
// configures the module and both refuse (-1) afterwards. With a callback,
// lines go to it and, when log_open_file kept a descriptor above 0, also to
// that file (opened append-only, mode 0600; NULL closes it).
void log_set_level(uint32_t mask);
uint32_t log_get_level(void);
int log_set_fd(int fd);
int log_set_callback(log_callback_fn cb);
int log_open_file(const char* path);
// Default tag used when a call passes none (copied; NULL changes nothing).
void log_set_prefix(const char* tag);
int log_get_fd(void);
// stdio stream of the log descriptor (stdout for 1, stderr for 2, else one
// stream made on first use and kept).
FILE* log_stream(void);

// Debug printers.
// The hex dump returns at once while the level mask is 0 (always, in this
// library). When a mask is set it writes level-1 debug lines: a header naming
// the label and the length, then per 16 bytes "%06x: ", 16 x "%02x " (three
// blanks past the end; with group > 1 one extra blank before every non-zero
// multiple of group), two blanks and the printable bytes ('!'..'~', else '.').
// CONTRACT: never pass key material, tokens, passwords, cookies, nonces or
// plaintext of protected messages; dump only public records and ciphertext.
void hex_dump(const void* buf, size_t len, const char* label);
void hex_dump_grouped(const void* buf, size_t len, const char* label, int group);
// Prints to standard output "------ title -------", the values as "%20lu,"
// with a line break after indexes 8, 16, 24..., then a final line break.
void print_u64_array(const uint64_t* values, size_t count, const char* title);

// Shorthands for the common prefixes. The function name is the caller's.
#if defined(KESTRO_MACOS) || defined(_WIN32)
#define LOG_E(fmt, ...) LOG_EF(__func__, fmt, ##__VA_ARGS__)
#else
#define LOG_E(fmt, ...) log_printf(0, nullptr, "E%s(%u): " fmt, log_time_text(), current_tid(), ##__VA_ARGS__)
#endif
#define LOG_EF(fn, fmt, ...) \
  log_printf(0, nullptr, "E%s(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
#define LOG_D(fn, fmt, ...)                                                                           \
  do {                                                                                                \
    if (log_get_level() & 1)                                                                          \
      log_printf(1, nullptr, "D%s(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__); \
  } while (0)
#define LOG_C(fn, fmt, ...) \
  log_printf(0, nullptr, "**C**(%s)(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
#define LOG_BUG(fn, fmt, ...) \
  log_printf(0, nullptr, "E%s(%u)(%s): *** BUG *** " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
