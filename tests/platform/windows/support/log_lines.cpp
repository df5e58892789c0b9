// The layer's error lines, kept in memory (see log_lines.h).
#include "log_lines.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "platform/windows/compat.h"

namespace {

// Collects error lines from any thread in one string; the mutex guards each append, read and
// clear.
std::mutex g_lock;
std::string g_lines;  // lock: g_lock

}  // namespace

void win_log_error(const char* function, const char* format, ...) {
  // Text beyond 255 characters is cut. No line end is added, so it must come from the format.
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines += std::string(function) + ": " + text;
}

std::string logged_lines() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lines;
}

void clear_logged_lines() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines.clear();
}
