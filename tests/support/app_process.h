// Test application processes: a program started with pipes on its standard
// input and output, driven line by line with deadlines. Used by the tests
// that run one library singleton per process (tests/support/apps).
//
//   AppProcess app;
//   ASSERT_TRUE(app_start(&app, path, {"HOME=/tmp/x"}));
//   app_send(&app, "start");
//   std::string line;
//   ASSERT_TRUE(app_wait_line(&app, "cb onConnectionStatus 1", 30000, &line));
//   app_send(&app, "quit");
//   EXPECT_EQ(0, app_wait_exit(&app, 20000));
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct AppProcess {
  pid_t pid = -1;
  int in = -1;                     // the program's standard input (write end)
  int out = -1;                    // its standard output (read end)
  std::string pending;             // bytes read after the last whole line
  std::vector<std::string> lines;  // every whole line read so far
  size_t seen = 0;                 // lines already matched by app_wait_line
  ~AppProcess();
};

// Starts path with the extra environment assignments env (the test's own
// environment otherwise); its standard output and error both come back as
// lines (without the line end, "\n" or "\r\n"). true when it started.
bool app_start(AppProcess* app, const std::string& path, const std::vector<std::string>& env);
// Writes one line (a newline is added). true when written whole.
bool app_send(AppProcess* app, const std::string& line);
// Waits until a line not matched before begins with prefix; *line gets it.
// Lines before it count as seen. false on time-out or end of output.
bool app_wait_line(AppProcess* app, const std::string& prefix, int timeout_ms, std::string* line);
// Reads what the program has written by now (without waiting).
void app_poll(AppProcess* app);
// Every line read so far that begins with prefix.
std::vector<std::string> app_lines(AppProcess* app, const std::string& prefix);
// Waits for the program to end: its exit status, 128 + signal, or -1 on
// time-out (the program is then killed).
int app_wait_exit(AppProcess* app, int timeout_ms);
// The value of "name=value" in a line of space-separated fields, or "".
std::string app_field(const std::string& line, const std::string& name);
