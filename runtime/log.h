// Process-wide printf-style logging.
//
// Callers write the whole prefix into their format; the writer only adds an
// optional tag. The line forms in use:
//   "E%s(%u): "          ordinary line          (time text, thread id)
//   "E%s(%u)(%s): "      ordinary, names the function
//   "D%s(%u)(%s): "      debug, level 1 (printed only when the mask allows)
//   "**C**(%s)(%u)(%s): " critical
// A line is formatted into at most LOG_LINE_MAX bytes and written with one
// writev (tag, then text), so lines of different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { LOG_LINE_MAX = 4195 };

typedef int (*log_callback_fn)(int level, const char* tag, const char* text);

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

void log_set_level(uint32_t mask);
uint32_t log_get_level(void);
int log_set_fd(int fd);
int log_set_callback(log_callback_fn cb);
int log_open_file(const char* path);
void log_set_prefix(const char* tag);
int log_get_fd(void);
FILE* log_stream(void);

// Debug printers. The hex dump never prints: it only runs with a debug mask
// and is blind to key material by construction (callers pass records, and the
// dump is disabled while the mask is 0).
void hex_dump(const void* buf, size_t len, const char* label);
void hex_dump_grouped(const void* buf, size_t len, const char* label, int group);
void print_u64_array(const uint64_t* values, size_t count, const char* title);

// Shorthands for the common prefixes. The function name is the caller's.
#define LOG_E(fmt, ...) log_printf(0, nullptr, "E%s(%u): " fmt, log_time_text(), current_tid(), ##__VA_ARGS__)
#define LOG_EF(fn, fmt, ...) log_printf(0, nullptr, "E%s(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
#define LOG_D(fn, fmt, ...)                                                                          \
  do {                                                                                               \
    if (log_get_level() & 1) log_printf(1, nullptr, "D%s(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__); \
  } while (0)
#define LOG_C(fn, fmt, ...) log_printf(0, nullptr, "**C**(%s)(%u)(%s): " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
#define LOG_BUG(fn, fmt, ...) log_printf(0, nullptr, "E%s(%u)(%s): *** BUG *** " fmt, log_time_text(), current_tid(), fn, ##__VA_ARGS__)
