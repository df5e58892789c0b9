// A small TLS server for tests: listens on 127.0.0.1 (a free port), runs on a
// thread of its own, makes the TLS handshake on each connection with the
// library's own server context and hands the connection to a handler. After
// the handler returns the connection is closed (close_notify) and the socket
// closed. Connections are served one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/ssl.h"
#include "support/test_certs.h"

// Runs on the server thread for each handshaken connection.
typedef void (*tls_test_handler)(Ssl* conn, int fd, void* arg);

struct TlsTestServer {
  TlsContext* context = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  tls_test_handler handler = nullptr;
  void* arg = nullptr;
  std::thread thread;
  std::atomic<int> stop{0};
  std::atomic<int> handshakes{0};  // connections that completed the handshake
  std::atomic<int> failures{0};    // connections whose handshake failed
  std::atomic<int> resumed{0};     // handshakes that resumed a session
};

// Starts serving with the certificate and key of certs. 0, or -1.
int tls_test_server_start(TlsTestServer* server, const TestCerts* certs, tls_test_handler handler, void* arg);
// Stops the thread, closes the listener and frees the context.
void tls_test_server_stop(TlsTestServer* server);

// Frees a context made by ssl_context_client or ssl_context_server. The
// library keeps its contexts for the life of the process; tests that make
// many release them here.
void tls_test_context_free(TlsContext* context);
