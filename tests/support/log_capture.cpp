/*
 * Log lines go into one process-wide list that all LogCapture objects share, so captures that
 * overlap see the same lines and clear() empties the list for each of them.
 */
#include "support/log_capture.h"

#include <mutex>

#include "runtime/log.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
int g_active = 0;

int capture_line(int, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_active > 0) g_lines.push_back(text ? text : "");
  return 0;
}

}  // namespace

LogCapture::LogCapture() {
  static const int installed = log_set_callback(capture_line);
  (void)installed;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only the step from 0 to 1 empties the list: a second, nested capture keeps the lines gathered
  // so far.
  if (g_active++ == 0) g_lines.clear();
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_active;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& l : g_lines) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}
