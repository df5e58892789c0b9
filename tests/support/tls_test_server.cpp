/*
 * Runs a polling accept loop on one thread, which start launches once the context, listener and
 * handler are in place. Stop raises a flag, joins that thread and only then releases what the loop
 * was using. The counters are atomic, so a test can read them meanwhile.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/socket.h"

namespace {

void serve(TlsTestServer* s) {
  while (!s->stop.load()) {
    struct pollfd p = {s->listen_fd, POLLIN, 0};
    // The 20 ms limit brings an idle loop back to the stop check.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = socket_accept(s->listen_fd, nullptr);
    if (fd < 0) continue;
    // A client that stops talking must not hold the server thread for long.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Ssl* conn = ssl_create(s->context);
    if (conn && conn->start(fd, nullptr, 0, nullptr, nullptr) == 0) {
      if (SSL_session_reused(static_cast<OpenSsl*>(conn)->ssl)) s->resumed++;
      s->handshakes++;
      if (s->handler) s->handler(conn, fd, s->arg);
    } else {
      s->failures++;
    }
    // Goes before close(fd), since the connection still works over that descriptor; a null conn is
    // fine here.
    delete conn;
    close(fd);
  }
}

}  // namespace

int tls_test_server_start(TlsTestServer* s, const TestCerts* certs, tls_test_handler handler, void* arg) {
  s->context = ssl_context_server(certs->dir, TEST_CERTS_CERT, TEST_CERTS_KEY, nullptr);
  if (!s->context) return -1;
  s->listen_fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  if (s->listen_fd < 0) {
    tls_test_context_free(s->context);
    s->context = nullptr;
    return -1;
  }
  s->port = socket_local_port(s->listen_fd, nullptr);
  s->handler = handler;
  s->arg = arg;
  // Cleared before the thread exists, or a restarted server would leave its loop at once.
  s->stop = 0;
  s->thread = std::thread(serve, s);
  return 0;
}

void tls_test_server_stop(TlsTestServer* s) {
  s->stop = 1;
  // Waits for a handler still running.
  if (s->thread.joinable()) s->thread.join();
  if (s->listen_fd >= 0) close(s->listen_fd);
  s->listen_fd = -1;
  tls_test_context_free(s->context);
  s->context = nullptr;
}

void tls_test_context_free(TlsContext* context) {
  if (!context) return;
  SSL_CTX_free(context->ctx);
  free(context);
}
