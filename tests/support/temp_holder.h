// A process of its own that makes a temporary beside a file
// (file_temp_beside) and holds it until it is killed: a writer that is
// running, or, once killed, one that was killed part-way.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/files.h"

struct TempHolder {
  pid_t pid = -1;    // the holder, -1 once killed
  std::string name;  // the temporary's path, "" when none was made
  TempHolder(const std::string& target, const char* kind) {
    int up[2];
    if (pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      char temp[512];
      int fd = file_temp_beside(target.c_str(), kind, temp, sizeof temp);
      if (fd < 0 || write(up[1], temp, strlen(temp)) < 0) _exit(2);
      close(up[1]);
      for (;;) pause();
    }
    close(up[1]);
    char buf[512];
    ssize_t n = read(up[0], buf, sizeof buf);
    close(up[0]);
    if (n > 0) name.assign(buf, (size_t)n);
  }
  void kill_now() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~TempHolder() { kill_now(); }
};
