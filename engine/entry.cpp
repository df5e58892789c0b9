// Exported entry points of the engine.
#include <cstdlib>
#include <new>

#include "engine/capi.h"
#include "engine/entry.h"
#include "engine/sealing.h"
#include "runtime/export.h"

// Gives back what the engine's members hold but not the object itself, which engine_new deletes
// afterwards. Pools, ring and receive buffer are set to null once freed, so no stale pointer stays
// behind.
void engine_release_partial(CAPI* engine) {
  allocpool_cleanup(engine->pool);
  engine->pool = nullptr;
  allocpool_cleanup(engine->folders.pool);
  engine->folders.pool = nullptr;
  allocpool_cleanup(engine->calls.pool);
  engine->calls.pool = nullptr;
  sealing_free(engine);
  ringbuf_destroy(engine->out_ring);
  engine->out_ring = nullptr;
  free(engine->recv_buffer);
  engine->recv_buffer = nullptr;
  engine->peers_by_uid.destroy();
  engine->groups_by_gid.destroy();
  engine->peers_by_address.destroy();
  engine->transfers_by_path.destroy();
  engine->transfers_by_mid.destroy();
  engine->transfers_typed.destroy();
}

extern "C" KESTRO_EXPORT int query_kestro_interface_version(void) { return 4; }

CAPI* engine_new(const char* data_folder, int buffer_size) {
  CAPI* engine = new (std::nothrow) CAPI(data_folder, buffer_size);
  if (!engine) return nullptr;
  // A constructor has no return value, so failure comes through this flag; the members must be
  // released before delete, while the object still exists.
  if (engine->init_failed) {
    engine_release_partial(engine);
    delete engine;
    return nullptr;
  }
  return engine;
}

// The engine's IKestroSfu part; NULL for NULL.
extern "C" KESTRO_EXPORT IKestroSfu* query_sfu(IKestro* engine) {
  // The cast goes down to CAPI first because the two interfaces are related only through it; the
  // engine passed must therefore really be a CAPI.
  return engine ? static_cast<IKestroSfu*>(static_cast<CAPI*>(engine)) : nullptr;
}
