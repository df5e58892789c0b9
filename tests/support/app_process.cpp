/*
 * Runs a child program with its input and output on pipes, so that a test can send it lines, wait
 * for its answers and collect its exit code. Standard output and standard error share one pipe,
 * whose bytes gather in pending until a newline completes a line. Finished lines stay in the list,
 * and seen marks how far the waiting calls have got. Output is read only while one of the calls
 * here runs, as there is no reader thread.
 */
#include "support/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads what is there within wait_ms; false at the end of output.
bool read_some(AppProcess* app, int wait_ms) {
  if (app->out < 0) return false;
  struct pollfd p = {app->out, POLLIN, 0};
  int r = poll(&p, 1, wait_ms);
  // A timeout or an interrupting signal counts as "still open", so callers check their own
  // deadline and try again.
  if (r <= 0) return r == 0 || errno == EINTR;
  char buf[4096];
  ssize_t n = read(app->out, buf, sizeof buf);
  if (n <= 0) {
    close(app->out);
    app->out = -1;
    return false;
  }
  app->pending.append(buf, (size_t)n);
  size_t at;
  while ((at = app->pending.find('\n')) != std::string::npos) {
    // A Windows program (under wine) ends its lines with "\r\n".
    size_t end = at > 0 && app->pending[at - 1] == '\r' ? at - 1 : at;
    // With "a\r\nbc" pending, at is 2 and end is 1: the line "a" is stored, three characters go
    // and "bc" waits for its newline.
    app->lines.push_back(app->pending.substr(0, end));
    app->pending.erase(0, at + 1);
  }
  return true;
}

}  // namespace

AppProcess::~AppProcess() {
  // The pid is -1 once the exit was collected, so a number the system may have reused is not
  // signalled.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

bool app_start(AppProcess* app, const std::string& path, const std::vector<std::string>& env) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the started program; otherwise it would hold
  // its own input open and never see its end. The dup2 copies do not inherit the flag.
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  std::vector<std::string> assignments(env);
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    // The comparison includes the "=", so "PATH=x" replaces PATH but not PATHEXT. Each entry of
    // env needs its "=".
    for (const std::string& a : env) replaced |= a.compare(0, a.find('=') + 1, *e, 0, a.find('=') + 1) == 0;
    if (!replaced) assignments.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& a : assignments) envp.push_back(&a[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(from_child[1], 2);
    execve(path.c_str(), argv, envp.data());
    // A failed exec shows up as exit code 127 from app_wait_exit, not as false from app_start.
    // _exit avoids flushing stdio buffers copied from the parent.
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, reading would never report the end of output.
  close(from_child[1]);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return false;
  }
  // Writing to a child that has gone then fails in app_send instead of killing the whole test
  // process.
  signal(SIGPIPE, SIG_IGN);
  app->pid = pid;
  app->in = to_child[1];
  app->out = from_child[0];
  return true;
}

bool app_send(AppProcess* app, const std::string& line) {
  std::string text = line + "\n";
  return app->in >= 0 && write(app->in, text.data(), text.size()) == (ssize_t)text.size();
}

// Lines passed over without a match are used up for later waits, though app_lines still finds
// them. With a timeout of 0 only lines already split are looked at.
bool app_wait_line(AppProcess* app, const std::string& prefix, int timeout_ms, std::string* line) {
  const long long end = now_ms() + timeout_ms;
  for (;;) {
    while (app->seen < app->lines.size()) {
      const std::string& l = app->lines[app->seen++];
      if (l.compare(0, prefix.size(), prefix) == 0) {
        if (line) *line = l;
        return true;
      }
    }
    long long left = end - now_ms();
    if (left <= 0 || !read_some(app, (int)(left > 200 ? 200 : left))) return false;
  }
}

void app_poll(AppProcess* app) {
  while (app->out >= 0) {
    size_t before = app->lines.size() + app->pending.size();
    if (!read_some(app, 0) || app->lines.size() + app->pending.size() == before) break;
  }
}

std::vector<std::string> app_lines(AppProcess* app, const std::string& prefix) {
  app_poll(app);
  std::vector<std::string> found;
  for (const std::string& l : app->lines)
    if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
  return found;
}

int app_wait_exit(AppProcess* app, int timeout_ms) {
  if (app->pid <= 0) return -1;
  const long long end = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(app->pid, &status, WNOHANG);
    if (r == app->pid) {
      app->pid = -1;
      app_poll(app);
      // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (now_ms() >= end) {
      kill(app->pid, SIGKILL);
      waitpid(app->pid, nullptr, 0);
      app->pid = -1;
      return -1;
    }
    // Reading while waiting keeps the pipe from filling up, which would block the child in a write
    // and stop it from exiting.
    if (!read_some(app, 50)) poll(nullptr, 0, 20);  // output closed: look again shortly
  }
}

std::string app_field(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  size_t at = (" " + line).find(key);
  if (at == std::string::npos) return "";
  // For "ready port=80" and "port", the key is found at 6 in the padded text; 6 + 6 - 1 = 11 is
  // where "80" starts in the line itself. The padding lets a field at the very start match too.
  size_t start = at + key.size() - 1;
  size_t stop = line.find(' ', start);
  return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}
