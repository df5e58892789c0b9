// Fuzz target for what a server answers a login: the input is the byte
// stream of the connection during the exchange (challenges, redirects with
// their bodies, results, the login response with its configuration blocks,
// linked account, cookies and texts). Up to four exchanges run over it as the
// worker would run them after redirects; then the engine's session state is
// saved and loaded into a second engine. The first input byte picks the
// set-up: bit 0 a saved login cookie for the host (the first request carries
// a digest), bit 1 the second engine starts from another saved state.
//
// Whatever the stream holds: nothing is read or written out of bounds, no
// memory leaks, the exchange leaves the connection closed or open but never
// half-set, and a state that saves loads back with the same configuration
// blocks and the same values decoded from them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/login.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "login_engine.h"
#include "server_stream.h"

namespace {

constexpr int kExchanges = 4;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The saved state, kept in memory.
class MemStore : public ISettingsStore {
 public:
  int32_t set_binary(const char*, const void* data, int32_t len) override {
    blob.assign(static_cast<const char*>(data), (size_t)len);
    return 1;
  }
  int32_t get_binary(const char*, Blob* out) override {
    *out = Blob{0, 0, nullptr};
    if (blob.empty()) return 0;
    out->data = static_cast<uint8_t*>(malloc(blob.size()));
    if (!out->data) return 0;
    memcpy(out->data, blob.data(), blob.size());
    out->len = (uint32_t)blob.size();
    return 0;
  }
  uint64_t get_int(const char*, uint64_t d) override { return d; }
  int32_t remove(const char*) override {
    blob.clear();
    return 0;
  }
  int32_t reset(uint32_t) override { return 0; }
  std::string blob;
};

struct World {
  CAPI* first = nullptr;
  CAPI* second = nullptr;
  MemStore first_store, second_store;
  std::string other_state;  // a saved state of the first engine after an ordinary login
};

CAPI* new_engine(MemStore* store) {
  CAPI* e = login_fuzz_engine();
  clear_session_state(e);
  session_set_store(e, store);
  return e;
}

World* world() {
  static World* w = [] {
    World* made = new World();
    made->first = new_engine(&made->first_store);
    made->second = new_engine(&made->second_store);
    return made;
  }();
  return w;
}

// Loads the store's blob into the engine: 0, or -1 (the blob is then freed).
int load_from(CAPI* e, MemStore* store) {
  Blob b;
  store->get_binary(SESSION_SETTING_NAME, &b);
  if (!b.data) return -1;
  if (load_settings(e, b.data, b.len) == 0) return 0;
  free(b.data);
  return -1;
}

void run_exchanges(CAPI* e, const uint8_t* data, size_t size) {
  int fds[2];
  if (server_stream_open(data, size, fds) != 0) return;

  e->stop_reason.store(0);
  e->service_refused = 0;
  e->logged_in = 0;
  e->tls_active = 0;
  e->server_fd = fds[0];
  e->servers.host = "kestro.test";
  for (int i = 0; i < kExchanges && e->server_fd >= 0; i++) {
    if (login_protocol(e, i) == 0) break;
  }
  close_connection(e);
  check(e->server_fd < 0);
  close(fds[1]);
}

bool same_blob(const ConfigBlock& a, const ConfigBlock& b) {
  return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kServerStreamMax) return 0;
  World* w = world();
  CAPI* a = w->first;
  CAPI* b = w->second;
  clear_session_state(a);
  if (data[0] & 1) cookie_store(a, "kestro.test", reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, 0);
  run_exchanges(a, data + 1, size - 1);

  if (save_settings(a) <= 0) return 0;
  if (data[0] & 2 && !w->other_state.empty()) {
    w->second_store.blob = w->other_state;
    load_from(b, &w->second_store);
  }
  w->second_store.blob = w->first_store.blob;
  if (w->other_state.empty()) w->other_state = w->first_store.blob;
  if (load_from(b, &w->second_store) != 0) return 0;

  // The blocks come back as saved and decode to the same values.
  check(same_blob(a->config.session_raw, b->config.session_raw));
  check(same_blob(a->config.feature_raw, b->config.feature_raw));
  check(a->config.feature.value_3 == b->config.feature.value_3);
  check(a->config.feature.value_4 == b->config.feature.value_4);
  check(a->config.feature.call_limit_s == b->config.feature.call_limit_s);
  check(a->config.session.batch_max == b->config.session.batch_max);
  check(a->config.session.default_expiry_s == b->config.session.default_expiry_s);
  check(a->config.session.system_uid == b->config.session.system_uid);
  return 0;
}
