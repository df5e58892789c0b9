// TLS connection wrapper over OpenSSL. See ssl.h.
#include "runtime/ssl.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <atomic>
#include <new>

#include "runtime/log.h"
#include "runtime/socket.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"

namespace {

pthread_once_t g_init_once = PTHREAD_ONCE_INIT;
int g_ex_index = -1;  // "ssldata": the OpenSsl object of a connection state

// Extra trust anchors for client contexts; guarded by g_ca_lock.
mutex_t g_ca_lock = PTHREAD_MUTEX_INITIALIZER;
char* g_ca_file = nullptr;
char* g_ca_dir = nullptr;

enum { PATH_TEXT_MAX = 4096 };

void library_init_once(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  g_ex_index = SSL_get_ex_new_index(0, const_cast<char*>("ssldata"), nullptr, nullptr, nullptr);
}

int new_session_callback(SSL* s, SSL_SESSION* session) {
  OpenSsl* conn = static_cast<OpenSsl*>(SSL_get_ex_data(s, g_ex_index));
  if (!conn) return 0;
  return conn->on_session(session);
}

std::atomic<uint32_t> g_ca_generation{0};  // bumped by every ssl_set_ca_location

char* dup_or_null(const char* s) { return s && *s ? strdup(s) : nullptr; }

// "%s/%s" into out; 0, or -1 (logged) when it does not fit.
int join_path(char* out, const char* dir, const char* name) {
  int n = snprintf(out, PATH_TEXT_MAX, "%s/%s", dir ? dir : "", name ? name : "");
  if (n < 0 || n >= PATH_TEXT_MAX) {
    LOG_E("ssl_server_context: path too long (%zu bytes)\n", strlen(dir ? dir : "") + strlen(name ? name : "") + 1);
    return -1;
  }
  return 0;
}

// The system's trust store file, loaded once per process and shared: every
// client context takes its certificates by reference (loading the file
// again costs tens of milliseconds per context). Only certificates and CRLs
// live here; what a context trusts beyond them goes into the context's own
// store, never into this one.
pthread_once_t g_system_once = PTHREAD_ONCE_INIT;
X509_STORE* g_system_store = nullptr;  // set once, then read-only
// What the system store was loaded from, set once with it, then read-only:
// the file's path, whether SSL_CERT_FILE named it, and why it did not load
// (empty: it loaded).
char g_system_file[PATH_TEXT_MAX];
int g_system_file_from_env = 0;
char g_system_file_failure[160];

// Why the trust store file did not load: the system's error when opening it
// failed, else the TLS library's reason (a file without certificates).
void note_store_failure(int err) {
  const char* reason = err ? strerror(err) : ERR_reason_error_string(ERR_peek_last_error());
  snprintf(g_system_file_failure, sizeof g_system_file_failure, "%s (errno %d)", reason ? reason : "not loaded", err);
}

void system_store_once(void) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return;
  // The file named by SSL_CERT_FILE, else the library's default file; a
  // system without one trusts the directory lookup (and the context's own
  // anchors) only. A file named by SSL_CERT_FILE that does not load is
  // logged: the user asked for it.
  const char* env = getenv(X509_get_default_cert_file_env());
  g_system_file_from_env = env != nullptr;
  snprintf(g_system_file, sizeof g_system_file, "%s", env ? env : X509_get_default_cert_file());
  X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  errno = 0;
  if (!file || X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT) != 1) {
    note_store_failure(errno);
    if (env) LOG_E("TLS trust store: SSL_CERT_FILE %s not loaded: %s\n", g_system_file, g_system_file_failure);
    ERR_clear_error();
  }
  g_system_store = store;
}

// The CA location a client context trusts beyond the system's store, kept
// with the OpenSSL context (a heap text, freed with it) so that a refused
// certificate can name it.
int g_ca_text_index = -1;

void free_ca_text(void*, void* text, CRYPTO_EX_DATA*, int, long, void*) { free(text); }

void ca_text_index_once(void) {
  g_ca_text_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_ca_text);
}
pthread_once_t g_ca_text_once = PTHREAD_ONCE_INIT;

// Keeps "file" and/or "dir" with the context; nothing when neither is given.
void keep_ca_text(SSL_CTX* ctx, const char* ca_file, const char* ca_dir) {
  if (!ca_file && !ca_dir) return;
  pthread_once(&g_ca_text_once, ca_text_index_once);
  if (g_ca_text_index < 0) return;
  char text[2 * PATH_TEXT_MAX + 8];
  snprintf(text, sizeof text, "%s%s%s", ca_file ? ca_file : "", ca_file && ca_dir ? " and " : "", ca_dir ? ca_dir : "");
  char* copy = strdup(text);
  if (copy && SSL_CTX_set_ex_data(ctx, g_ca_text_index, copy) != 1) free(copy);
}

// Logs in one line that the peer's certificate did not verify, with the
// verification code and what the client trusted: the system's store file
// (SSL_CERT_FILE when set, and why it did not load) and the context's own CA
// location.
void log_untrusted(SSL_CTX* ctx, const char* host, long result) {
  pthread_once(&g_ca_text_once, ca_text_index_once);
  const char* own = g_ca_text_index >= 0 ? static_cast<const char*>(SSL_CTX_get_ex_data(ctx, g_ca_text_index))
                                         : nullptr;
  const char* failure = g_system_file_failure;
  char store[PATH_TEXT_MAX + 200];
  snprintf(store, sizeof store, "%s%s%s%s%s", g_system_file_from_env ? "SSL_CERT_FILE " : "the system's file ",
           g_system_file, failure[0] ? " (not loaded: " : "", failure, failure[0] ? ")" : "");
  LOG_E("TLS handshake with %s: certificate refused: %s (Certificate verification error: %ld); trust store: %s%s%s\n",
        host ? host : "", X509_verify_cert_error_string(result), result, store, own ? ", and " : "", own ? own : "");
}

// A store for one context: the shared system certificates, the system's
// hashed directory (SSL_CERT_DIR, else the default; looked up on demand) and
// nothing else yet. None when it cannot be made.
X509_STORE* context_store(void) {
  pthread_once(&g_system_once, system_store_once);
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (g_system_store) {
    X509_STORE_lock(g_system_store);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(g_system_store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
      X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
      X509* cert = X509_OBJECT_get0_X509(o);
      X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o);
      if (cert) X509_STORE_add_cert(store, cert);  // takes a reference
      else if (crl) X509_STORE_add_crl(store, crl);
    }
    X509_STORE_unlock(g_system_store);
  }
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir || X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) != 1) ERR_clear_error();
  ERR_clear_error();
  return store;
}

// Orders two digests (qsort).
int digest_order(const void* a, const void* b) { return memcmp(a, b, TLS_TRUST_LEN); }

// Adds the certificates and CRLs of the store: the SHA-256 of each, in the
// order of their bytes (the store's own order follows names only). 0, or -1.
int digest_store_objects(EVP_MD_CTX* md, X509_STORE* store) {
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int n = sk_X509_OBJECT_num(objects);
  uint8_t* digests = static_cast<uint8_t*>(malloc((size_t)(n > 0 ? n : 1) * TLS_TRUST_LEN));
  int count = 0;
  for (int i = 0; digests && i < n; i++) {
    X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
    X509* cert = X509_OBJECT_get0_X509(o);
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o);
    unsigned int len = 0;
    uint8_t* at = digests + (size_t)count * TLS_TRUST_LEN;
    int ok = cert ? X509_digest(cert, EVP_sha256(), at, &len) : crl ? X509_CRL_digest(crl, EVP_sha256(), at, &len) : 0;
    if (ok == 1 && len == TLS_TRUST_LEN) count++;
  }
  X509_STORE_unlock(store);
  if (!digests) return -1;
  qsort(digests, (size_t)count, TLS_TRUST_LEN, digest_order);
  int ok = EVP_DigestUpdate(md, &count, sizeof count) == 1 &&
           (count == 0 || EVP_DigestUpdate(md, digests, (size_t)count * TLS_TRUST_LEN) == 1);
  free(digests);
  return ok ? 0 : -1;
}

// Adds a text and its end, so that no two lists of texts run together.
int digest_text(EVP_MD_CTX* md, const char* text) {
  return EVP_DigestUpdate(md, text ? text : "", text ? strlen(text) + 1 : 1) == 1 ? 0 : -1;
}

// Adds each directory of a hashed-directory list (as the library separates
// them): its name and its state. Certificates there are read when a chain
// needs them, so their bytes are not at hand; adding, removing or renaming
// one (the way such a directory is updated) changes the directory's state.
int digest_dirs(EVP_MD_CTX* md, const char* list) {
#if defined(_WIN32)
  const char separator = ';';
#else
  const char separator = ':';
#endif
  if (digest_text(md, list) != 0) return -1;
  for (const char* p = list; p && *p;) {
    const char* end = strchr(p, separator);
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char path[PATH_TEXT_MAX];
    int64_t state[8] = {0};
    if (len > 0 && len < sizeof path) {
      memcpy(path, p, len);
      path[len] = 0;
      struct stat st;
      if (stat(path, &st) == 0) {
        state[0] = (int64_t)st.st_dev;
        state[1] = (int64_t)st.st_ino;
        state[2] = (int64_t)st.st_size;
        state[3] = (int64_t)st.st_mtime;
        state[4] = (int64_t)st.st_ctime;
        state[5] = 1;
#if defined(__APPLE__)
        state[6] = (int64_t)st.st_mtimespec.tv_nsec;
        state[7] = (int64_t)st.st_ctimespec.tv_nsec;
#elif !defined(_WIN32)
        state[6] = (int64_t)st.st_mtim.tv_nsec;
        state[7] = (int64_t)st.st_ctim.tv_nsec;
#endif
      }
    }
    if (EVP_DigestUpdate(md, state, sizeof state) != 1) return -1;
    p = end ? end + 1 : p + len;
  }
  return 0;
}

// The client context's trust (TlsContext::trust); all zero when it cannot
// be taken.
void context_trust(TlsContext* c, const char* ca_file, const char* ca_dir) {
  memset(c->trust, 0, sizeof c->trust);
  SSL_CTX* ctx = c->ctx;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* system_dir = getenv(X509_get_default_cert_dir_env());
  const int64_t settings[5] = {SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_depth(ctx),
                               (int64_t)X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(ctx)),
                               SSL_CTX_get_security_level(ctx), SSL_CTX_get_verify_callback(ctx) != nullptr};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int ok = md && store && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(md, settings, sizeof settings) == 1 && digest_store_objects(md, store) == 0 &&
           digest_text(md, g_system_file_from_env ? "SSL_CERT_FILE" : "") == 0 && digest_text(md, g_system_file) == 0 &&
           digest_text(md, ca_file) == 0 &&
           digest_dirs(md, system_dir ? system_dir : X509_get_default_cert_dir()) == 0 && digest_dirs(md, ca_dir) == 0;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok && EVP_DigestFinal_ex(md, out, &len) == 1 && len == TLS_TRUST_LEN) memcpy(c->trust, out, TLS_TRUST_LEN);
  EVP_MD_CTX_free(md);
  ERR_clear_error();
}

}  // namespace

// ---- Process-wide set-up --------------------------------------------------

void ssl_library_init(void) { pthread_once(&g_init_once, library_init_once); }

int ssl_set_ca_location(const char* ca_file, const char* ca_dir) {
  char* file = dup_or_null(ca_file);
  char* dir = dup_or_null(ca_dir);
  if ((ca_file && *ca_file && !file) || (ca_dir && *ca_dir && !dir)) {
    free(file);
    free(dir);
    return -1;
  }
  mutex_lock(&g_ca_lock);
  free(g_ca_file);
  free(g_ca_dir);
  g_ca_file = file;
  g_ca_dir = dir;
  g_ca_generation.fetch_add(1);
  mutex_unlock(&g_ca_lock);
  return 0;
}

uint32_t ssl_ca_generation(void) { return g_ca_generation.load(); }

void ssl_print_errors(void) {
  FILE* out = log_stream();
  ERR_print_errors_fp(out ? out : stdout);
}

namespace {

// A client context that trusts the system's store plus the location given
// (either part may be none). strict: a location that does not load gives no
// context; otherwise the context goes on without it.
TlsContext* client_context(const char* ca_file, const char* ca_dir, int strict) {
  ssl_library_init();
  TlsContext* c = static_cast<TlsContext*>(calloc(1, sizeof(TlsContext)));
  if (!c) return nullptr;
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) {
    LOG_E("SSL context null\n");
    ssl_print_errors();
    free(c);
    return nullptr;
  }
  SSL_CTX_set_options(c->ctx, SSL_OP_NO_SSLv3);
  SSL_CTX_sess_set_new_cb(c->ctx, new_session_callback);
  SSL_CTX_set_session_cache_mode(
      c->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_AUTO_CLEAR | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // Servers are reached over the internet: the chain must verify, and start
  // binds the expected name to each connection.
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = context_store();
  if (!store) {
    LOG_E("ssl_context_client: no certificate store\n");
    ssl_context_free(c);
    return nullptr;
  }
  SSL_CTX_set_cert_store(c->ctx, store);  // the context owns it from here
  errno = 0;
  if ((ca_file || ca_dir) && SSL_CTX_load_verify_locations(c->ctx, ca_file, ca_dir) != 1) {
    int err = errno;
    LOG_E("ssl_context_client: unable to load CA location: %s %s: %s (errno %d)\n", ca_file ? ca_file : "-",
          ca_dir ? ca_dir : "-", strerror(err), err);
    ssl_print_errors();
    if (strict) {
      ssl_context_free(c);
      return nullptr;
    }
  } else {
    keep_ca_text(c->ctx, ca_file, ca_dir);
  }
  c->server = 0;
  context_trust(c, ca_file, ca_dir);
  return c;
}

}  // namespace

TlsContext* ssl_context_client(void) {
  mutex_lock(&g_ca_lock);
  TlsContext* c = client_context(g_ca_file, g_ca_dir, 0);
  mutex_unlock(&g_ca_lock);
  return c;
}

TlsContext* ssl_context_client_trusting(const char* ca_file, const char* ca_dir) {
  return client_context(ca_file && *ca_file ? ca_file : nullptr, ca_dir && *ca_dir ? ca_dir : nullptr, 1);
}

void ssl_verified_under(const TlsContext* context, const char* host, uint8_t out[TLS_TRUST_LEN]) {
  static const uint8_t none[TLS_TRUST_LEN] = {0};
  memset(out, 0, TLS_TRUST_LEN);
  if (!context || !host || !*host || memcmp(context->trust, none, TLS_TRUST_LEN) == 0) return;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(md, context->trust, TLS_TRUST_LEN) == 1 && EVP_DigestUpdate(md, host, strlen(host) + 1) == 1 &&
      EVP_DigestFinal_ex(md, digest, &len) == 1 && len == TLS_TRUST_LEN)
    memcpy(out, digest, TLS_TRUST_LEN);
  EVP_MD_CTX_free(md);
}

int ssl_trust_same(const uint8_t a[TLS_TRUST_LEN], const uint8_t b[TLS_TRUST_LEN]) {
  static const uint8_t none[TLS_TRUST_LEN] = {0};
  return memcmp(a, none, TLS_TRUST_LEN) != 0 && memcmp(a, b, TLS_TRUST_LEN) == 0;
}

void ssl_context_free(TlsContext* context) {
  if (!context) return;
  SSL_CTX_free(context->ctx);
  free(context);
}

TlsContext* ssl_context_server(const char* dir, const char* cert_file, const char* key_file, const char* ca_file) {
  ssl_library_init();
  TlsContext* c = static_cast<TlsContext*>(calloc(1, sizeof(TlsContext)));
  if (!c) return nullptr;
  c->server = 1;
  c->ctx = SSL_CTX_new(TLS_server_method());
  if (!c->ctx) {
    ssl_print_errors();
    free(c);
    return nullptr;
  }
  char* path = static_cast<char*>(malloc(PATH_TEXT_MAX));
  const char* failure = nullptr;
  if (!path) {
    failure = "";
  } else if (join_path(path, dir, cert_file) != 0) {
    failure = "";
  } else if (SSL_CTX_use_certificate_file(c->ctx, path, SSL_FILETYPE_PEM) != 1) {
    LOG_E("ssl_server_context: unable to load certificate: %s\n", path);
    failure = path;
  } else if (join_path(path, dir, key_file) != 0) {
    failure = "";
  } else if (SSL_CTX_use_PrivateKey_file(c->ctx, path, SSL_FILETYPE_PEM) != 1) {
    LOG_E("ssl_server_context: unable to load private key: %s\n", path);
    failure = path;
  } else if (ca_file) {
    if (join_path(path, dir, ca_file) != 0) {
      failure = "";
    } else if (SSL_CTX_load_verify_locations(c->ctx, path, nullptr) != 1) {
      LOG_E("ssl_server_context: unable to load root/ca certificate: %s\n", path);
      failure = path;
    }
  }
  free(path);
  if (failure) {
    ssl_print_errors();
    SSL_CTX_free(c->ctx);
    free(c);
    return nullptr;
  }
  return c;
}

template <class Impl, class Iface>
Iface* SslFactory<Impl, Iface>::create(TlsContext* context) {
  if (!context || !context->ctx) return nullptr;
  return new (std::nothrow) Impl(context);
}

Ssl* ssl_create(TlsContext* context) { return SslFactory<OpenSsl, Ssl>::create(context); }

int32_t ssl_session_to_bytes(SSL_SESSION* session, uint8_t* buf, int32_t size) {
  if (!session) return 0;
  int n = i2d_SSL_SESSION(session, nullptr);
  if (n <= 0) return 0;
  if (!buf || size == 0) return n;
  if (size < n) return -1;
  unsigned char* p = buf;
  return i2d_SSL_SESSION(session, &p);
}

SSL_SESSION* ssl_session_from_bytes(const uint8_t* bytes, int32_t len) {
  if (!bytes || len <= 0) return nullptr;
  const unsigned char* p = bytes;
  return d2i_SSL_SESSION(nullptr, &p, len);
}

int ssl_verify_print(int preverify, X509_STORE_CTX* store) {
  if (preverify) return preverify;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  int err = X509_STORE_CTX_get_error(store);
  char issuer[255] = "";
  char subject[255] = "";
  if (cert) {
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
  }
  printf("Error with certificate at depth: %d!\n", depth);
  printf("\tIssuer: %s\n", issuer);
  printf("\tSubject: %s\n", subject);
  printf("\tError %d: %s\n", err, X509_verify_cert_error_string(err));
  return preverify;
}

// ---- OpenSsl ---------------------------------------------------------------

namespace {

// What a TLS call's waits on a non-blocking socket are bounded by: the
// whole call (ms, 0: no bound) from start_us, the longest single wait for
// reading (ms, 0: none), and the stop asked meanwhile (or none).
struct TlsWaitLimits {
  uint64_t start_us;
  int32_t timeout_ms;
  int32_t cap_ms;
  SocketStopped stopped;
  void* stopped_arg;
};

// One step of a TLS call on a non-blocking socket that returned rc <= 0:
// 0 done, 1 call again, -1 give up. Giving up for lack of time leaves errno
// at EAGAIN and sets *timed_out; a stop leaves it at ECANCELED.
int ssl_handshake_retry(SSL* ssl, int fd, int rc, const TlsWaitLimits* limits, int* timed_out) {
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_NONE) return 0;
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
  uint64_t left = limits->timeout_ms > 0 ? ms_left(now_us(), limits->start_us, (uint64_t)limits->timeout_ms)
                                         : (uint64_t)INT32_MAX;
  if (err == SSL_ERROR_WANT_READ && limits->cap_ms > 0 && (uint64_t)limits->cap_ms < left)
    left = (uint64_t)limits->cap_ms;
  if (left == 0) {
    *timed_out = 1;
    errno = EAGAIN;
    return -1;
  }
  const int wait_ms = limits->timeout_ms > 0 || limits->cap_ms > 0 ? (int)left : -1;
  int w = socket_wait_unless(fd, err == SSL_ERROR_WANT_READ, wait_ms, limits->stopped, limits->stopped_arg);
  if (w > 0) return 1;
  if (w == 0) {
    *timed_out = 1;
    errno = EAGAIN;
  }
  return -1;
}

// A handshake, a write, a read (an alert, a key update) or a shutdown may
// write to the socket, and a write to a peer that closed raises SIGPIPE,
// which ends a process that kept the signal's default action. Where send(2)
// takes MSG_NOSIGNAL, connections write through a socket BIO of their own
// that passes it, so no call raises the signal. Elsewhere OpenSSL's socket
// BIO writes with write(2): around those calls the signal is blocked on the
// calling thread and one it raised there is taken back, whatever the
// process's action for it is (the application may change it at any time).
#if !defined(_WIN32) && defined(MSG_NOSIGNAL)
#define TLS_SEND_NOSIGNAL 1
#else
#define TLS_SEND_NOSIGNAL 0
#endif

#if TLS_SEND_NOSIGNAL
// The connection's transport: what OpenSSL's socket BIO does, with every
// send passing MSG_NOSIGNAL. The descriptor stays the caller's (never closed
// here).
struct NosignalSocket {
  int fd;
  int eof;       // the peer ended the stream
  int dontwait;  // as on a non-blocking socket: receives and sends never wait
};

int nosignal_write(BIO* b, const char* buf, int len) {
  NosignalSocket* s = static_cast<NosignalSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = send(s->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL | (s->dontwait ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && BIO_sock_non_fatal_error(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int nosignal_read(BIO* b, char* buf, int len) {
  NosignalSocket* s = static_cast<NosignalSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = recv(s->fd, buf, static_cast<size_t>(len), s->dontwait ? MSG_DONTWAIT : 0);
  if (n == 0) s->eof = 1;
  else if (n < 0 && BIO_sock_non_fatal_error(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int nosignal_puts(BIO* b, const char* text) { return nosignal_write(b, text, static_cast<int>(strlen(text))); }

long nosignal_ctrl(BIO* b, int cmd, long num, void* ptr) {
  NosignalSocket* s = static_cast<NosignalSocket*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(b, static_cast<int>(num)); return 1;
    case BIO_CTRL_EOF: return s->eof;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int nosignal_create(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int nosignal_destroy(BIO* b) {
  free(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

BIO_METHOD* make_nosignal_method(void) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestro socket");
  if (!m) return nullptr;
  if (BIO_meth_set_write(m, nosignal_write) != 1 || BIO_meth_set_read(m, nosignal_read) != 1 ||
      BIO_meth_set_puts(m, nosignal_puts) != 1 || BIO_meth_set_ctrl(m, nosignal_ctrl) != 1 ||
      BIO_meth_set_create(m, nosignal_create) != 1 || BIO_meth_set_destroy(m, nosignal_destroy) != 1) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

// A BIO over fd for one connection, or none.
BIO* nosignal_bio_new(int fd) {
  static BIO_METHOD* method = make_nosignal_method();  // lives as long as the process
  if (!method) return nullptr;
  NosignalSocket* s = static_cast<NosignalSocket*>(calloc(1, sizeof(NosignalSocket)));
  BIO* b = s ? BIO_new(method) : nullptr;
  if (!b) {
    free(s);
    return nullptr;
  }
  s->fd = fd;
  BIO_set_data(b, s);
  BIO_set_shutdown(b, BIO_NOCLOSE);
  BIO_set_init(b, 1);
  return b;
}
#endif

struct SigpipeMask {
  int active;  // the signal was blocked here
#if defined(SIGPIPE) && !defined(_WIN32)
  int was_pending;  // one was pending before: it stays
  sigset_t old;
#endif
};

void sigpipe_block(SigpipeMask* m) {
  m->active = 0;
#if defined(SIGPIPE) && !defined(_WIN32) && !TLS_SEND_NOSIGNAL
  sigset_t set, pending;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  m->was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  m->active = pthread_sigmask(SIG_BLOCK, &set, &m->old) == 0;
#endif
}

void sigpipe_unblock(SigpipeMask* m) {
#if defined(SIGPIPE) && !defined(_WIN32)
  if (!m->active) return;
  sigset_t set, pending;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  if (!m->was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    int saved = errno;
    struct timespec zero = {0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &m->old, nullptr);
#else
  (void)m;
#endif
}

int ssl_connect_retry(SSL* ssl, int fd, const TlsWaitLimits* limits) {
  int timed_out = 0;
  for (;;) {
    if (limits->stopped && limits->stopped(limits->stopped_arg)) {
      errno = ECANCELED;
      return -1;
    }
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc > 0) return rc;
    if (ssl_handshake_retry(ssl, fd, rc, limits, &timed_out) != 1) return rc;
  }
}

int ssl_read_retry(SSL* ssl, int fd, void* buf, int32_t len, uint64_t start, int32_t timeout_ms, int32_t cap_ms,
                   int* timed_out) {
  const TlsWaitLimits limits = {start, timeout_ms, cap_ms, nullptr, nullptr};
  for (;;) {
    ERR_clear_error();
    int rc = SSL_read(ssl, buf, len);
    if (rc > 0) return rc;
    if (ssl_handshake_retry(ssl, fd, rc, &limits, timed_out) != 1) return rc;
  }
}

// The connection acts as if its socket were non-blocking (on) or blocking,
// for a read with a time-out (which may write too: an alert, a key update).
// Where the connection has its own transport, each receive and send says so
// itself and the socket stays as it is (two system calls fewer per read);
// elsewhere the socket is switched. A connection state given no transport
// yet (a start that failed before) is left as it is. Keeps errno.
void reads_nowait(SSL* ssl, int fd, int on) {
#if TLS_SEND_NOSIGNAL
  (void)fd;
  BIO* bio = SSL_get_rbio(ssl);
  if (bio) static_cast<NosignalSocket*>(BIO_get_data(bio))->dontwait = on;
#else
  (void)ssl;
  const int saved = errno;
  socket_set_nonblocking(fd, on);
  errno = saved;
#endif
}

// One read attempt that does not wait: what the socket and the TLS buffers
// hold right now, else 0 or less.
int ssl_read_now(SSL* ssl, int fd, void* buf, int32_t len) {
  reads_nowait(ssl, fd, 1);
  ERR_clear_error();
  int rc = SSL_read(ssl, buf, len);
  reads_nowait(ssl, fd, 0);
  return rc;
}

}  // namespace

OpenSsl::OpenSsl(TlsContext* context)
    : ssl(nullptr),
      ctx(context->ctx),
      session(nullptr),
      listener(nullptr),
      server(context->server),
      fd(-1),
      handshake_timeout_ms(0),
      max_wait_ms(0),
      stopped(nullptr),
      stopped_arg(nullptr),
      logs_refusal(1) {}

OpenSsl::~OpenSsl() { close(); }

void OpenSsl::set_timeouts(int32_t handshake_ms, int32_t max_wait) {
  handshake_timeout_ms = handshake_ms;
  max_wait_ms = max_wait;
}

void OpenSsl::set_stop(SocketStopped stop, void* arg) {
  stopped = stop;
  stopped_arg = arg;
}

void OpenSsl::set_listener(SslListener* l) { listener = l; }

int OpenSsl::on_session(SSL_SESSION* s) {
  session = s;
  if (!listener) return 0;
  listener->new_session(s);
  return 1;
}

int32_t OpenSsl::start(int32_t sock, const char* host, int verify, void* arg, SSL_SESSION* resume) {
  (void)arg;
  fd = sock;
  // The state of an earlier connection is released without a TLS shutdown:
  // its socket is closed and the number may already belong to this one.
  if (ssl) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  ssl = SSL_new(ctx);
  if (!ssl) {
    LOG_E("SSL_new failed\n");
    ssl_print_errors();
    return -1;
  }
  SSL_set_ex_data(ssl, g_ex_index, this);

  if (!server) {
    if (str_is_blank(host)) {
      LOG_E("TLS: no server name to verify the peer against\n");
      return -1;
    }
    int ok;
    if (ip_text_family(host) != 0) {
      // Addresses are not sent as server names; the certificate must list it.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!ok) {
      LOG_E("TLS: unable to set the server name\n");
      ssl_print_errors();
      return -1;
    }
  }
#if TLS_SEND_NOSIGNAL
  BIO* bio = nosignal_bio_new(sock);
  if (!bio) {
    ssl_print_errors();
    return -1;
  }
  SSL_set_bio(ssl, bio, bio);  // the connection state owns it
#else
  if (SSL_set_fd(ssl, sock) != 1) {
    ssl_print_errors();
    return -1;
  }
#endif

  int rc;
  SigpipeMask mask;
  sigpipe_block(&mask);
  if (server) {
    ERR_clear_error();
    rc = SSL_accept(ssl);
  } else {
    if (resume) {
      session = resume;
      SSL_set_session(ssl, resume);  // a refused session means a full handshake
    }
    if (handshake_timeout_ms == 0 && !stopped) {
      ERR_clear_error();
      rc = SSL_connect(ssl);
    } else {
      const TlsWaitLimits limits = {now_us(), handshake_timeout_ms, max_wait_ms, stopped, stopped_arg};
      socket_set_nonblocking(sock, 1);
      rc = ssl_connect_retry(ssl, sock, &limits);
      int saved = errno;
      socket_set_nonblocking(sock, 0);
      errno = saved;
    }
  }
  sigpipe_unblock(&mask);

  long verify_result = SSL_get_verify_result(ssl);
  if (!server && verify_result != X509_V_OK) {
    // The verification code says why; the queue holds no more than the
    // failed handshake that follows from it.
    ERR_clear_error();
    if (logs_refusal) log_untrusted(ctx, host, verify_result);
    return -1;
  }
  if (rc <= 0) {
    const int saved = errno;  // ECANCELED tells a stop from a failure
    ssl_print_errors();
    errno = saved;
    return -1;
  }
  if (verify && verify_result != X509_V_OK) {
    LOG_E("Certificate verification error: %ld\n", verify_result);
    return -1;
  }
  return 0;
}

long ssl_start_verify_error(Ssl* conn) {
  // ssl_create makes every connection object.
  OpenSsl* c = static_cast<OpenSsl*>(conn);
  return c && c->ssl && !c->server ? SSL_get_verify_result(c->ssl) : X509_V_OK;
}

void ssl_set_refusal_log(Ssl* conn, int on) {
  if (conn) static_cast<OpenSsl*>(conn)->logs_refusal = on ? 1 : 0;
}

void ssl_log_refusal(Ssl* conn, const char* host) {
  long result = ssl_start_verify_error(conn);
  if (result != X509_V_OK) log_untrusted(static_cast<OpenSsl*>(conn)->ctx, host, result);
}

int ssl_start_untrusted(Ssl* conn) { return ssl_start_verify_error(conn) != X509_V_OK; }

int32_t OpenSsl::write(const void* buf, int32_t len) {
  if (!ssl) {
    LOG_BUG("write", "openssl: %s with NULL ssl: %p\n", "write", static_cast<void*>(this));
    return -1;
  }
  SigpipeMask mask;
  sigpipe_block(&mask);
  ERR_clear_error();
  int rc = SSL_write(ssl, buf, len);
  sigpipe_unblock(&mask);
  return rc;
}

// The connection acts as non-blocking meanwhile: each wait for room (or for
// the peer, during a renegotiation) is one the stop can cut short.
int32_t OpenSsl::write_unless(const void* buf, int32_t len, SocketStopped stop, void* arg) {
  if (!ssl) {
    LOG_BUG("write", "openssl: %s with NULL ssl: %p\n", "write", static_cast<void*>(this));
    return -1;
  }
  const TlsWaitLimits limits = {now_us(), 0, 0, stop, arg};
  int timed_out = 0;
  int rc;
  SigpipeMask mask;
  sigpipe_block(&mask);
  reads_nowait(ssl, fd, 1);
  for (;;) {
    ERR_clear_error();
    rc = SSL_write(ssl, buf, len);
    if (rc > 0 || ssl_handshake_retry(ssl, fd, rc, &limits, &timed_out) != 1) break;
  }
  reads_nowait(ssl, fd, 0);
  sigpipe_unblock(&mask);
  return rc;
}

int32_t OpenSsl::read(void* buf, int32_t len, int32_t timeout_ms) {
  if (!ssl) {
    LOG_BUG("read", "openssl: %s with NULL ssl: %p\n", "read", static_cast<void*>(this));
    return -1;
  }
  if (len <= 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  int timed_out = 0;
  int rc;
  SigpipeMask mask;
  sigpipe_block(&mask);
  if (timeout_ms > 0) {
    uint64_t start = now_us();
    reads_nowait(ssl, fd, 1);
    rc = ssl_read_retry(ssl, fd, p, len, start, timeout_ms, timeout_ms, &timed_out);
    if (rc == 1 && len > 1) {
      // A record split after its first byte: join the record that follows,
      // waiting no longer than what is left of the caller's time-out.
      int dummy = 0;
      int more = ssl_read_retry(ssl, fd, p + 1, len - 1, start, timeout_ms, timeout_ms, &dummy);
      if (more > 0) rc += more;
    }
    reads_nowait(ssl, fd, 0);
  } else {
    ERR_clear_error();
    rc = SSL_read(ssl, p, len);
    if (rc == 1 && len > 1) {
      // Blocking reader: join only what has already arrived, so one byte that
      // is all the peer sent is not held back.
      int more = ssl_read_now(ssl, fd, p + 1, len - 1);
      if (more > 0) rc += more;
    }
  }
  sigpipe_unblock(&mask);
  // EAGAIN means "nothing arrived in time" to callers; any other failure must
  // not look like that, whatever the last receive left behind.
  if (rc < 0 && !timed_out && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ECONNRESET;
  return rc;
}

int32_t OpenSsl::read_now(void* buf, int32_t len) {
  if (!ssl) {
    LOG_BUG("read_now", "openssl: %s with NULL ssl: %p\n", "read_now", static_cast<void*>(this));
    return -1;
  }
  if (len <= 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  SigpipeMask mask;
  sigpipe_block(&mask);
  int rc = ssl_read_now(ssl, fd, p, len);
  // Asked before any other call on the connection: a record not yet whole
  // (or an alert that could not be written yet) is "nothing yet".
  int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
  if (rc == 1 && len > 1) {
    // A record split after its first byte: join what has arrived of the next.
    int more = ssl_read_now(ssl, fd, p + 1, len - 1);
    if (more > 0) rc += more;
  }
  sigpipe_unblock(&mask);
  if (rc < 0) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ECONNRESET;
  }
  return rc;
}

int32_t OpenSsl::read_all(void* buf, int32_t len, int32_t timeout_ms) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  int32_t total = 0;
  while (total < len) {
    int32_t r = read(p + total, len - total, timeout_ms);
    if (r <= 0) break;
    total += r;
  }
  return total;
}

int32_t OpenSsl::close() {
  if (!ssl) return -1;
  SigpipeMask mask;
  sigpipe_block(&mask);
  // A peer that reads nothing any more keeps no close from returning: the
  // alert goes if there is room for it, else not at all.
  reads_nowait(ssl, fd, 1);
  ERR_clear_error();
  SSL_shutdown(ssl);
  reads_nowait(ssl, fd, 0);
  sigpipe_unblock(&mask);
  SSL_free(ssl);
  ERR_clear_error();
  ssl = nullptr;
  return 0;
}

void OpenSsl::print_errors() { ssl_print_errors(); }

void OpenSsl::sha256(int32_t unused, const SslPiece* pieces, int32_t count, uint8_t* out) {
  (void)unused;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  for (int32_t i = 0; ok && pieces && i < count; i++) {
    if (!pieces[i].data || pieces[i].len == 0) continue;
    ok = EVP_DigestUpdate(md, pieces[i].data, pieces[i].len) == 1;
  }
  unsigned int n = 0;
  if (!ok || EVP_DigestFinal_ex(md, out, &n) != 1) {
    LOG_E("sha256: digest failed\n");
    memset(out, 0, 32);
  }
  EVP_MD_CTX_free(md);
}
