// TLS connection wrapper: turns an already connected TCP socket into a TLS
// connection with blocking and time-limited reads and writes. The only code of
// the library that talks to the TLS layer.
//
// The caller connects the socket, hands its descriptor to Ssl::start and
// closes it itself; the wrapper never closes descriptors.
//
// Client connections always authenticate the server: the certificate chain
// must verify against the system's trust store plus the CA location of the
// context (the process's, set with ssl_set_ca_location, or the context's own),
// and the certificate must match the name given to start
// (SNI is sent for names; an IP text is matched against the certificate's IP
// addresses). A client start without a name fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_store_ctx_st X509_STORE_CTX;

enum { TLS_TRUST_LEN = 32 };

// One TLS context, shared by all connections of its user, who frees it
// (ssl_context_free) once none of them is left, or never.
struct TlsContext {
  int32_t server;  // 1 server context, 0 client context
  SSL_CTX* ctx;
  // A client context's trust, made with it: SHA-256 over every certificate
  // and CRL of its store (the system's file and its own CA file), the names
  // and states of the hashed directories it looks up, the CA location texts
  // and its verification settings. All zero: not known (a server context,
  // or a digest that failed), which matches nothing.
  uint8_t trust[TLS_TRUST_LEN];
};

// A piece of input for Ssl::sha256. Pieces without data or of length 0 are
// skipped.
struct SslPiece {
  const void* data;
  size_t len;
};

// Receives every TLS session the library establishes on a client connection
// (during start or during a later read, as servers may send sessions after
// the handshake). The listener owns each session handed to it from then on
// (release it with SSL_SESSION_free); its answer is not used.
class SslListener {
 public:
  virtual ~SslListener() {}
  virtual int new_session(SSL_SESSION* session) = 0;
};

// A TLS connection. Driven by one thread at a time.
class Ssl {
 public:
  virtual ~Ssl() {}
  // Handshake over the connected socket fd. host: the server name (client:
  // required, sent as SNI and matched against the certificate). verify: for a
  // server context, non-zero checks the verification result of the peer; on a
  // client the server is always verified. arg: unused. session: a session to
  // offer for resumption, or none (stays the caller's). 0 connected, -1.
  virtual int32_t start(int32_t fd, const char* host, int verify, void* arg, SSL_SESSION* session) = 0;
  // Limits of later client handshakes: the whole handshake and the longest
  // single wait for the peer, in ms (0: none).
  virtual void set_timeouts(int32_t handshake_timeout_ms, int32_t max_wait_ms) = 0;
  // Asked while a later client handshake waits for the peer (before each
  // wait and at least every SOCKET_STOP_SLICE_MS of it): non-zero gives the
  // handshake up, start answering -1 with errno ECANCELED. None: not asked.
  virtual void set_stop(SocketStopped stopped, void* arg) = 0;
  // One TLS write, without a time-out; its result.
  virtual int32_t write(const void* buf, int32_t len) = 0;
  // write, waiting for the peer only while stopped(arg) answers 0 (asked
  // before each wait and at least every SOCKET_STOP_SLICE_MS of it): -1 with
  // errno ECANCELED once it does. The stop of set_stop is not asked.
  virtual int32_t write_unless(const void* buf, int32_t len, SocketStopped stopped, void* arg) = 0;
  // Bytes read, or the TLS read's result (0 or negative). With timeout_ms > 0
  // a read that runs out of time returns a negative value with errno EAGAIN;
  // any other failure leaves errno at something else. 0: blocking.
  virtual int32_t read(void* buf, int32_t len, int32_t timeout_ms) = 0;
  // read() until len bytes arrived or a read gives 0 or less; the total.
  virtual int32_t read_all(void* buf, int32_t len, int32_t timeout_ms) = 0;
  // One read of what has arrived, without waiting: bytes read, or the TLS
  // read's result (0 or negative). A negative value with errno EAGAIN: no
  // whole record holds data yet (one may have arrived in part); any other
  // failure leaves errno at something else.
  virtual int32_t read_now(void* buf, int32_t len) = 0;
  // Sends close_notify once (without waiting for the peer's, nor for room
  // to send it) and frees the connection state. 0, or -1 when not started.
  // The socket stays open; its owner calls this before closing it, as the
  // connection state writes to the descriptor number it was started on.
  virtual int32_t close() = 0;
  virtual void print_errors() = 0;
  virtual void set_listener(SslListener* listener) = 0;
  // SHA-256 over the pieces in order into out[32]. Needs no connection.
  virtual void sha256(int32_t unused, const SslPiece* pieces, int32_t count, uint8_t* out) = 0;
};

// Creation of an implementation of Iface by Impl.
template <class Impl, class Iface>
class SslFactory {
 public:
  static Iface* create(TlsContext* context);
};

class OpenSsl : public SslFactory<OpenSsl, Ssl>, public Ssl {
 public:
  explicit OpenSsl(TlsContext* context);
  ~OpenSsl() override;

  int32_t start(int32_t fd, const char* host, int verify, void* arg, SSL_SESSION* session) override;
  void set_timeouts(int32_t handshake_timeout_ms, int32_t max_wait_ms) override;
  void set_stop(SocketStopped stopped, void* arg) override;
  int32_t write(const void* buf, int32_t len) override;
  int32_t write_unless(const void* buf, int32_t len, SocketStopped stopped, void* arg) override;
  int32_t read(void* buf, int32_t len, int32_t timeout_ms) override;
  int32_t read_all(void* buf, int32_t len, int32_t timeout_ms) override;
  int32_t read_now(void* buf, int32_t len) override;
  int32_t close() override;
  void print_errors() override;
  void set_listener(SslListener* l) override;
  void sha256(int32_t unused, const SslPiece* pieces, int32_t count, uint8_t* out) override;

  // Called by the library's new-session hook: keeps the session and hands it
  // to the listener. 1 when a listener took it, 0 when the library keeps it.
  int on_session(SSL_SESSION* s);

  SSL* ssl;               // connection state, none outside start..close
  SSL_CTX* ctx;           // from the TlsContext
  SSL_SESSION* session;   // offered to start, or the latest one received
  SslListener* listener;  // none at construction
  int32_t server;         // copied from the TlsContext
  int32_t fd;             // descriptor given to start
  int32_t handshake_timeout_ms;
  int32_t max_wait_ms;
  SocketStopped stopped;  // asked during a client handshake's waits, or none
  void* stopped_arg;
  int32_t logs_refusal;  // 1 (the default): start logs a refused certificate
};

// Once per process (thread-safe): TLS library set-up and the "ssldata" slot.
void ssl_library_init(void);
// Trust anchors added to the system's store for client contexts made from now
// on: a PEM file of CA certificates and/or a hashed CA directory (either may
// be none; both none: the system store only). Copies the texts. 0, or -1.
int ssl_set_ca_location(const char* ca_file, const char* ca_dir);
// Counts the ssl_set_ca_location calls: a user that keeps a client context
// makes a new one when the count moved, so the new anchors apply.
uint32_t ssl_ca_generation(void);
// A client context (peer verification on, library-managed session cache with
// the new-session hook) trusting the system's store plus the location of
// ssl_set_ca_location, or none. The system's trust store file is loaded once
// per process and its certificates shared by every client context; the
// anchors of a location go into the one context's own store.
TlsContext* ssl_context_client(void);
// The same trusting the system's store plus this location instead (a user
// with trust of its own; either may be none, both none: the system store
// only). None when the location does not load (logged).
TlsContext* ssl_context_client_trusting(const char* ca_file, const char* ca_dir);
// The trust a client connection to host made from the context is verified
// under, into out: SHA-256 of the context's trust and the host text. A TLS
// session or a kept connection is reused only under the trust it was
// verified under (a resumed handshake checks no certificate). All zero when
// the context's trust is not known or there is no context or host.
void ssl_verified_under(const TlsContext* context, const char* host, uint8_t out[TLS_TRUST_LEN]);
// 1 when a is not all zero and equals b, else 0.
int ssl_trust_same(const uint8_t a[TLS_TRUST_LEN], const uint8_t b[TLS_TRUST_LEN]);
// Releases a context that no connection object uses any more. None: nothing.
void ssl_context_free(TlsContext* context);
// A server context with the PEM certificate and key "dir/cert_file" and
// "dir/key_file" and, when ca_file is given, the CA file "dir/ca_file".
TlsContext* ssl_context_server(const char* dir, const char* cert_file, const char* key_file, const char* ca_file);
// A new OpenSsl connection object for the context, or none.
Ssl* ssl_create(TlsContext* context);
// 1 when the last start of a client connection failed because the peer's
// certificate did not verify (not trusted, expired, another name: the start
// logged which, and what the client trusted, unless told not to), else 0.
int ssl_start_untrusted(Ssl* conn);
// The verification code of the certificate the last start of a client
// connection refused (X509_V_ERR_*), else 0.
long ssl_start_verify_error(Ssl* conn);
// on 1 (the default): a client start that refuses the peer's certificate
// logs why in one line. on 0: it logs nothing, and a caller that retries logs
// that line with ssl_log_refusal once per cause. Either way the TLS
// library's error queue is left empty.
void ssl_set_refusal_log(Ssl* conn, int on);
// Logs the line of the certificate the last start refused: the host, the
// cause and "Certificate verification error: <code>", and what the client
// trusted. Nothing when that start refused none.
void ssl_log_refusal(Ssl* conn, const char* host);
// Prints the TLS library's error queue to the log stream.
void ssl_print_errors(void);
// DER form of a session: with no buffer (or size 0) its length; 0 without a
// session; -1 when the buffer is smaller than the DER form (nothing written).
int32_t ssl_session_to_bytes(SSL_SESSION* session, uint8_t* buf, int32_t size);
// A session from its DER form, or none. The caller owns it.
SSL_SESSION* ssl_session_from_bytes(const uint8_t* bytes, int32_t len);
// Verification callback that prints a failing certificate's depth, issuer,
// subject and error to standard output; returns preverify unchanged.
int ssl_verify_print(int preverify, X509_STORE_CTX* store);
