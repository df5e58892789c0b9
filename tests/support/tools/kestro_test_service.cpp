// Standalone loopback service for the README demo and the benchmarks.
//
//   kestro_test_service [--plain] [--port N] [--seconds N] [--users N] [--first-uid N]
//                       [--aid N] [--app-id TEXT] [--send-delay UNITS]
//                       [--batch-max N] [--keepalive S] [--encrypted-tokens]
//                       [--no-app-id] [--record] [--tokens FILE]
//
// Listens on 127.0.0.1 (TLS unless --plain) and prints, one per line:
//   port <port>
//   ca <CA file the client must trust>      (TLS only)
//   tokens <file>                            (mode 0600: "<uid> <address> <token>" lines)
//   ready
// then serves until SIGINT/SIGTERM/SIGHUP or until --seconds have passed, prints its
// counters to standard error and removes the files it made. Users are uid
// first-uid + i with the address "user<uid>". The access tokens go to the
// file, never to the terminal. With --no-app-id the tokens are made without
// an application id (--app-id is then not used).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/test_service.h"
#include "support/test_token.h"

namespace {

void usage(void) {
  fprintf(stderr,
          "usage: kestro_test_service [--plain] [--port N] [--seconds N] [--users N] [--first-uid N] [--aid N]\n"
          "                           [--app-id TEXT] [--send-delay UNITS] [--batch-max N] [--keepalive S]\n"
          "                           [--encrypted-tokens] [--no-app-id] [--record] [--tokens FILE]\n");
}

int stop_pipe[2] = {-1, -1};

// Threads that the library starts at load time would take a blocked signal's
// default action, so the signals get a handler that wakes main instead.
void on_stop_signal(int) {
  char c = 1;
  ssize_t r = write(stop_pipe[1], &c, 1);
  (void)r;
}

bool number(const char* text, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || *end || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestServiceConfig config;
  config.record = 0;
  long long seconds = 0, users = 2, first_uid = 1001;
  std::string tokens_path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    long long v = 0;
    if (a == "--plain") {
      config.tls = 0;
    } else if (a == "--tls") {
      config.tls = 1;
    } else if (a == "--record") {
      config.record = 1;
    } else if (a == "--encrypted-tokens") {
      config.encrypted_tokens = 1;
    } else if (a == "--no-app-id") {
      config.tokens_without_app_id = 1;
    } else if (a == "--app-id" && next) {
      config.app_id = next;
      i++;
    } else if (a == "--tokens" && next) {
      tokens_path = next;
      i++;
    } else if (next && number(next, &v) &&
               (a == "--seconds" || a == "--port" || a == "--users" || a == "--first-uid" || a == "--aid" ||
                a == "--send-delay" || a == "--batch-max" || a == "--keepalive")) {
      i++;
      if (a == "--seconds") seconds = v;
      if (a == "--port") config.listen_port = static_cast<uint16_t>(v);
      if (a == "--users") users = v;
      if (a == "--first-uid") first_uid = v;
      if (a == "--aid") config.aid = static_cast<uint32_t>(v);
      if (a == "--send-delay") config.send_delay_units = v;
      if (a == "--batch-max") config.batch_max = v;
      if (a == "--keepalive") config.keepalive_s = v;
    } else {
      usage();
      return 2;
    }
  }
  if (users > 100000 || first_uid < 2 || first_uid + users > 0xFFFFFFFFLL) {
    fprintf(stderr, "kestro_test_service: bad user range\n");
    return 2;
  }

  if (pipe(stop_pipe) != 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // its terminal closed

  TestService service;
  if (test_service_start(&service, &config) != 0) {
    fprintf(stderr, "kestro_test_service: cannot start\n");
    return 1;
  }

  char tmp_dir[] = "/tmp/kestro-test-service-XXXXXX";
  bool own_file = tokens_path.empty();
  if (own_file) {
    if (!mkdtemp(tmp_dir)) {
      fprintf(stderr, "kestro_test_service: cannot make a folder for the tokens\n");
      test_service_stop(&service);
      return 1;
    }
    tokens_path = std::string(tmp_dir) + "/tokens";
  }
  int fd = open(tokens_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* tokens = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!tokens) {
    fprintf(stderr, "kestro_test_service: cannot write %s\n", tokens_path.c_str());
    if (fd >= 0) close(fd);
    if (own_file) rmdir(tmp_dir);
    test_service_stop(&service);
    return 1;
  }
  fchmod(fd, 0600);
  int rc = 0;
  for (long long i = 0; i < users; i++) {
    uint32_t uid = static_cast<uint32_t>(first_uid + i);
    std::string address = "user" + std::to_string(uid);
    TestToken token;
    if (test_service_add_user(&service, uid, address.c_str(), &token) != 0) {
      fprintf(stderr, "kestro_test_service: cannot make user %u\n", uid);
      rc = 1;
      break;
    }
    fprintf(tokens, "%u %s %s\n", uid, address.c_str(), token.text);
    memset(&token, 0, sizeof(token));
  }
  if (fclose(tokens) != 0) rc = 1;

  if (rc == 0) {
    printf("port %u\n", service.port);
    if (service.tls) printf("ca %s\n", service.ca_path);
    printf("tokens %s\n", tokens_path.c_str());
    printf("ready\n");
    fflush(stdout);

    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
      int timeout = -1;
      if (seconds > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = seconds * 1000 - ((now.tv_sec - t0.tv_sec) * 1000LL + (now.tv_nsec - t0.tv_nsec) / 1000000);
        if (left <= 0) break;
        timeout = left > 60000 ? 60000 : static_cast<int>(left);
      }
      struct pollfd p = {stop_pipe[0], POLLIN, 0};
      int r = poll(&p, 1, timeout);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) break;
    }
  }

  TsStats st = test_service_stats(&service);
  fprintf(stderr,
          "kestro_test_service: connections %llu logins %llu refused %llu batches %llu records %llu routed %llu "
          "pushes %llu acks %llu keepalives %llu\n",
          (unsigned long long)st.connections, (unsigned long long)st.logins_ok, (unsigned long long)st.logins_refused,
          (unsigned long long)st.batches, (unsigned long long)st.records, (unsigned long long)st.routed,
          (unsigned long long)st.push_frames, (unsigned long long)st.acks_sent, (unsigned long long)st.keepalives);
  test_service_stop(&service);
  if (own_file) {
    unlink(tokens_path.c_str());
    rmdir(tmp_dir);
  }
  return rc;
}
