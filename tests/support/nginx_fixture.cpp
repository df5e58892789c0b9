/*
 * Runs a private nginx process for a test, with everything it writes kept in one temporary folder.
 * A start makes the folders, picks a port, writes the configuration, spawns the process and polls
 * until it accepts a connection; a failed try is torn down completely and repeated with a new
 * folder and port. The fixture's fields carry the state between the steps: pid -1 means there is
 * no process to signal, and an empty dir means there is no folder to remove, so stopping twice is
 * harmless.
 */
#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/socket.h"
#include "support/wait.h"

extern char** environ;

namespace {

const int kStartTries = 5;
const int kStartTimeoutMs = 20000;
const int kStopTimeoutMs = 10000;

std::string path_in(const NginxFixture* n, const char* name) { return std::string(n->dir) + "/" + name; }

int write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return f.good() ? 0 : -1;
}

// A port of 127.0.0.1 that was free a moment ago (nginx may lose it to
// another process; the start then tries again with another one).
uint16_t free_port() {
  // Port 0 lets the system choose; the socket is closed again so that nginx can bind the number.
  int fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  if (fd < 0) return 0;
  uint16_t port = socket_local_port(fd, nullptr);
  socket_close(fd);
  return port;
}

int write_config(const NginxFixture* n) {
  std::string d = n->dir;
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  access_log " << d << "/access.log;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  types { text/plain txt; text/html html; image/jpeg jpg; image/png png; }\n"
    << "  default_type application/octet-stream;\n  keepalive_timeout 30;\n"
    << "  server {\n    listen 127.0.0.1:" << n->port << ";\n    root " << n->root << ";\n"
    << n->server_extra << "  }\n}\n";
  return write_text(path_in(n, "nginx.conf"), c.str());
}

pid_t spawn_nginx(const NginxFixture* n) {
  std::string prefix = std::string(n->dir) + "/", conf = path_in(n, "nginx.conf"), log = path_in(n, "error.log");
  std::string out = path_in(n, "stderr.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams append to one file, so neither overwrites what the other wrote.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char* argv[] = {nginx_binary(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits until nginx accepts connections: 0, or -1 when it ended (reaped) or
// the time ran out. nginx writes its pid file after it has bound its port, so
// a connection made after that reaches nginx and no other process.
int wait_ready(NginxFixture* n) {
  int result = -1;
  wait_for(
      [&] {
        int status;
        if (waitpid(n->pid, &status, WNOHANG) == n->pid) {
          // waitpid has reaped the process, so its number may be reused: -1 keeps
          // nginx_fixture_stop from signalling a stranger. Returning true ends the wait, while
          // result stays -1 to report the failure.
          n->pid = -1;
          return true;
        }
        int fd = access(path_in(n, "nginx.pid").c_str(), F_OK) == 0
                     ? tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), n->port, 0)
                     : -1;
        if (fd < 0) return false;
        socket_close(fd);
        result = 0;
        return true;
      },
      kStartTimeoutMs);
  return result;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_tree(const char* dir) {
  // FTW_DEPTH visits a folder after its contents, since remove only deletes empty folders;
  // FTW_PHYS removes symbolic links themselves instead of following them.
  if (dir[0]) nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int make_folders(NginxFixture* n) {
  snprintf(n->dir, sizeof n->dir, "/tmp/kestro-nginx-XXXXXX");
  if (!mkdtemp(n->dir)) {
    // On failure the buffer still holds a path that was not created; emptying it makes remove_tree
    // skip it.
    n->dir[0] = 0;
    return -1;
  }
  snprintf(n->root, sizeof n->root, "%s/www", n->dir);
  chmod(n->dir, 0755);
  return mkdir(n->root, 0755) == 0 && mkdir(path_in(n, "tmp").c_str(), 0755) == 0 ? 0 : -1;
}

}  // namespace

const char* nginx_binary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

int nginx_fixture_start(NginxFixture* n) {
  if (!nginx_binary() || make_folders(n) != 0) {
    remove_tree(n->dir);
    n->dir[0] = 0;
    return -1;
  }
  for (int i = 0; i < kStartTries; i++) {
    n->port = free_port();
    if (!n->port || write_config(n) != 0) break;
    n->pid = spawn_nginx(n);
    if (n->pid < 0) break;
    if (wait_ready(n) == 0) return 0;
    // Stopping also deletes the folder and clears dir and root, so the next try needs make_folders
    // again. server_extra is kept and goes into the new configuration.
    nginx_fixture_stop(n);
    if (make_folders(n) != 0) break;
  }
  nginx_fixture_stop(n);
  return -1;
}

void nginx_fixture_stop(NginxFixture* n) {
  if (n->pid > 0) {
    kill(n->pid, SIGTERM);
    int status;
    // Any nonzero result ends the wait: the pid once reaped, or -1 when there is no such child
    // left to wait for.
    if (!wait_for([&] { return waitpid(n->pid, &status, WNOHANG) != 0; }, kStopTimeoutMs)) {
      kill(n->pid, SIGKILL);
      waitpid(n->pid, &status, 0);
    }
  }
  n->pid = -1;
  remove_tree(n->dir);
  n->dir[0] = 0;
  n->root[0] = 0;
  n->port = 0;
}

int nginx_fixture_write(NginxFixture* n, const char* name, const std::string& bytes) {
  // Any ".." is refused, even inside a name such as "a..b". "sub/a.txt" passes, but its folder
  // must already exist, as none is created here.
  if (!name[0] || name[0] == '/' || strstr(name, "..")) return -1;
  std::string path = std::string(n->root) + "/" + name;
  if (write_text(path, bytes) != 0) return -1;
  // Sets the mode explicitly, so that it does not depend on the test's umask.
  return chmod(path.c_str(), 0644);
}

std::string nginx_fixture_error_log(const NginxFixture* n) {
  // Read the log before nginx_fixture_stop: that removes the file and empties dir. A file that
  // cannot be opened gives an empty string.
  std::ifstream f(path_in(n, "error.log"), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
