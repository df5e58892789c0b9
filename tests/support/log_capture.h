// Captures log lines in tests.
//
// The log sink can be configured only once per process, so the first
// LogCapture installs a process-wide callback that stays; lines are kept only
// while some LogCapture is alive. Thread-safe: workers may log while a test
// reads the lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines that contain needle.
  size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  void clear();
};
