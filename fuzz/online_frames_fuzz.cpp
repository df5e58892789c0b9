// Fuzz target for what a server sends once logged in: the input is the byte
// stream of the connection, read by frame_read and handled by the online
// loop (pushed batches and their records with end-to-end headers,
// acknowledgements of the pending batch, keepalive answers, holds, close,
// signed in elsewhere, authentication failures, statuses), up to the end of
// the stream. The first input byte picks the set-up: bit 0 end-to-end
// protection on, bit 1 a message queued first (so a batch is pending and an
// acknowledgement confirms it), bit 2 the engine in the background.
//
// One engine serves every input (engines live for the process). Whatever the
// stream holds: nothing is read or written out of bounds, the loop ends at
// the end of the stream and leaves the connection closed, and the receive
// buffer holds the last frame's body.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/interfaces.h"
#include "engine/queue.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "runtime/log.h"
#include "server_stream.h"
#include "tests/engine/quiet_listener.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Takes every message and status the loop hands out and looks at its bytes.
class Reader : public QuietListener {
 public:
  int32_t on_message(MessageParams*, const char* peer, const void* data, int32_t len) override {
    check(len >= 0);
    sum += peer ? strlen(peer) : 0;
    for (int32_t i = 0; i < len; i++) sum += static_cast<const uint8_t*>(data)[i];
    return 0;
  }
  int32_t on_message_status(MessageParams*, const char* peer, int32_t) override {
    sum += peer ? strlen(peer) : 0;
    return 0;
  }
  uint64_t sum = 0;
};

struct World {
  CAPI* e = nullptr;
  Reader reader;
};

int quiet(int, const char*, const char*) { return 0; }

World* world() {
  static World* w = [] {
    log_set_callback(quiet);
    World* made = new World();
    CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
    made->e = e;
    e->uid = 1001;
    e->own_address = "alice";
    e->add_listener(0, &made->reader, 1);
    // The engine's own context, with keys made as start does.
    e->e2e = e2e_init(e->e2e, 1, nullptr, 0);
    if (e->e2e) e->e2e->own_address = "alice";
    return made;
  }();
  return w;
}

// The engine's state a previous input may have left that would end the loop
// at once.
void reset(CAPI* e, uint8_t setup) {
  e->stop_reason.store(0);
  e->service_refused = 0;
  e->worker.hold_until_us.store(0);
  e->send_delay_until_us = 0;
  e->e2e_level = (setup & 1) ? 1 : 0;
  e->foreground = (setup & 4) ? 0 : 1;
  e->tls_active = 0;
}

void queue_one(CAPI* e) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 7;
  p.expiry = 86400;
  e->message(&p, "bob", "hi", 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kServerStreamMax) return 0;
  World* w = world();
  CAPI* e = w->e;
  int fds[2];
  if (server_stream_open(data + 1, size - 1, fds) != 0) return 0;

  reset(e, data[0]);
  if (data[0] & 2) queue_one(e);
  e->server_fd = fds[0];
  main_loop(e);
  check(e->server_fd < 0);
  check(e->worker.recv_len + FRAME_HEADER_SIZE <= e->recv_size);
  close(fds[1]);
  return 0;
}
