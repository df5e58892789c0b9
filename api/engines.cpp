// The exported engine makers (kestro/engine_entry.h). Each engine is made by
// its layer (engine_new, dbapp_new) and then handed the areas above the
// engine, here, where every layer is in reach, before anyone else sees it.
#include "calls/call_area.h"
#include "engine/capi.h"
#include "engine/entry.h"
#include "kestro/engine_entry.h"  // beside engine/entry.h: one signature for both
#include "runtime/export.h"
#include "services/areas.h"
#include "store/dbapp.h"

namespace {

// Sets up the areas of the layers above the engine on a new engine. 0, or
// -1 when one could not be.
int engine_areas_setup(CAPI* engine) {
  services_setup(engine);
  return calls_area_attach(engine);
}

// The engine with its areas; NULL, with the engine released, when they
// could not be set up (or for NULL).
IKestro* with_areas(CAPI* engine) {
  if (!engine) return nullptr;
  if (engine_areas_setup(engine) != 0) {
    engine_release_partial(engine);
    delete engine;
    return nullptr;
  }
  return engine;
}

}  // namespace

// A plain engine (no store) over the data folder (may be blank); an outgoing
// buffer below 256000 bytes is raised to that size. NULL when out of memory.
extern "C" KESTRO_EXPORT IKestro* query_kestro_base(const char* data_folder, int buffer_size) {
  return with_areas(engine_new(data_folder, buffer_size));
}

// The storage-backed engine, as query_kestro_base.
extern "C" KESTRO_EXPORT IKestro* query_kestro(const char* data_folder, int buffer_size) {
  return with_areas(dbapp_new(data_folder, buffer_size));
}
