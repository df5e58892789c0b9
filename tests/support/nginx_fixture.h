// A real web server for HTTP client tests: Debian's nginx, started for the
// test on 127.0.0.1 at a free port with its own prefix, configuration, logs,
// pid file and temporary paths in a new temporary folder, serving the files
// the test writes into its root folder. One process (no master, no daemon):
// the process started is the server and is stopped by its pid.
//
//   NginxFixture nginx;
//   if (!nginx_binary()) GTEST_SKIP() << "nginx is not installed";
//   ASSERT_EQ(0, nginx_fixture_start(&nginx));
//   nginx_fixture_write(&nginx, "a.bin", bytes);
//   ... GET http://127.0.0.1:<nginx.port>/a.bin ...
//   nginx_fixture_stop(&nginx);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct NginxFixture {
  char dir[256] = {0};   // the temporary prefix folder (configuration, logs, temporary paths)
  char root[320] = {0};  // dir + "/www": the files served
  uint16_t port = 0;
  pid_t pid = -1;  // the nginx process, -1 when not running
  // More directives for the server block (locations), set before the start.
  std::string server_extra;
};

// The nginx program's path, or none when it is not installed.
const char* nginx_binary();
// Writes the configuration and starts nginx; returns once it accepts
// connections. 0, or -1 (nothing left running or on disk).
int nginx_fixture_start(NginxFixture* nginx);
// Stops the process by its pid (TERM, then KILL when it does not end within
// 10 s), reaps it and removes the folder.
void nginx_fixture_stop(NginxFixture* nginx);
// Writes a file below the root (name relative, no ".."). 0, or -1.
int nginx_fixture_write(NginxFixture* nginx, const char* name, const std::string& bytes);
// The text of nginx's error log (for failure messages).
std::string nginx_fixture_error_log(const NginxFixture* nginx);
