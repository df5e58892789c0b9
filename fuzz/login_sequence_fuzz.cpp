// Fuzz target for what servers answer over two or three logins in a row on
// one engine: the faults that need the state an earlier login left (a
// redirect from a host that itself came from a redirect, a configuration
// block that outgrows the buffer of the one before while a listener reads
// it, a cookie filed for a host) lie beyond the one-login target.
//
// Input: byte 0 picks the set-up (bit 0: a saved login cookie for the cloud
// host, so the first request carries a digest; bit 1: three connections
// instead of two); then each connection's byte stream as a 2-byte
// little-endian length and that many bytes (the last one takes what is left).
// Each connection goes as the worker's would: the host is chosen as connect
// chooses it, one exchange runs over the stream, the connection closes. The
// default listener copies the configuration's texts whenever the engine
// reports during a login, as start and the call set-up read them.
//
// Whatever the streams hold: nothing is read or written out of bounds or
// after it was freed, no memory leaks, every connection ends closed, and
// every decoded text of the configuration lies inside its raw block.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/login.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "login_engine.h"
#include "server_stream.h"
#include "tests/engine/quiet_listener.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A text view of a decoded block and the raw block it points into.
struct View {
  const ConfigBlock* raw;
  const Blob* text;
};

// Every text view of both decoded blocks; their number.
int config_views(CAPI* e, View* out) {
  const ConfigBlock* s = &e->config.session_raw;
  const ConfigBlock* f = &e->config.feature_raw;
  const SessionConfig* sc = &e->config.session;
  const FeatureConfig* fc = &e->config.feature;
  const View all[] = {{s, &sc->own_address},  {s, &sc->app_name},     {s, &sc->turn_host},     {s, &sc->text_35},
                      {s, &sc->start_log[0]}, {s, &sc->start_log[1]}, {s, &sc->online_log[0]}, {s, &sc->online_log[1]},
                      {f, &fc->app_name},     {f, &fc->text_9},       {f, &fc->turn_host}};
  int n = 0;
  for (const View& v : all) out[n++] = v;
  return n;
}

bool inside(const View& v) {
  const ConfigBlock& raw = *v.raw;
  const Blob& view = *v.text;
  if (!view.data) return true;
  return raw.data && view.data >= raw.data && view.len <= raw.len &&
         (size_t)(view.data - raw.data) <= raw.len - view.len;
}

// Reads the configuration's texts under the session lock whenever the engine
// reports, as a listener that starts the engine or sets up a call would.
class TextReader : public QuietListener {
 public:
  int32_t on_connection_status(int32_t, int32_t, uint8_t, void*) override {
    read();
    return 0;
  }
  int32_t on_uid_mapping(uint32_t, const char*, PeerEntry*) override {
    read();
    return 0;
  }
  void read() {
    View views[16];
    session_lock(e);
    int n = config_views(e, views);
    for (int i = 0; i < n; i++)
      for (uint32_t j = 0; views[i].text->data && j < views[i].text->len; j++) sum += views[i].text->data[j];
    session_unlock(e);
  }
  CAPI* e = nullptr;
  uint64_t sum = 0;
};

// The engine, with the reader as its default listener.
CAPI* engine() {
  static TextReader* reader = new TextReader();
  static CAPI* e = [] {
    CAPI* made = login_fuzz_engine();
    reader->e = made;
    made->add_listener(0, reader, 1);
    return made;
  }();
  return e;
}

// One connection: the host as connect chooses it, one exchange over the
// stream, then closed.
void run_connection(CAPI* e, const uint8_t* data, size_t size, int count) {
  int fds[2];
  if (server_stream_open(data, size, fds) != 0) return;
  connect_choose_host(e);
  e->stop_reason.store(0);
  e->service_refused = 0;
  e->logged_in = 0;
  e->tls_active = 0;
  e->server_fd = fds[0];
  login_protocol(e, count);
  close_connection(e);
  check(e->server_fd < 0);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kServerStreamMax) return 0;
  CAPI* e = engine();
  clear_session_state(e);
  if (data[0] & 1) cookie_store(e, "kestro.test", reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, 0);
  const int connections = (data[0] & 2) ? 3 : 2;

  size_t pos = 1;
  for (int i = 0; i < connections; i++) {
    size_t len = size - pos;
    if (i + 1 < connections) {
      if (size - pos < 2) break;
      size_t want = (size_t)data[pos] | (size_t)data[pos + 1] << 8;
      pos += 2;
      len = want < size - pos ? want : size - pos;
    }
    run_connection(e, data + pos, len, i);
    pos += len;

    View views[16];
    int n = config_views(e, views);
    for (int v = 0; v < n; v++) check(inside(views[v]));
  }
  return 0;
}
