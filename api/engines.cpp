// The exported engine makers. Each engine is made by its layer (engine_new,
// dbapp_new) and then handed the areas above the engine, here, where every
// layer is in reach.
#include <new>

#include "engine/capi.h"
#include "engine/entry.h"
#include "kestro/engine_entry.h"  // beside engine/entry.h: one signature for both
#include "runtime/export.h"
#include "services/areas.h"
#include "store/dbapp.h"

namespace {

// Registers the areas of the layers above the engine with a new engine.
void engine_areas_setup(CAPI* engine) { services_setup(engine); }

}  // namespace

// A plain engine (no store) over the data folder (may be blank); an outgoing
// buffer below 256000 bytes is raised to that size. NULL when out of memory.
extern "C" KESTRO_EXPORT IKestro* query_kestro_base(const char* data_folder, int buffer_size) {
  CAPI* engine = engine_new(data_folder, buffer_size);
  if (!engine) return nullptr;
  engine_areas_setup(engine);
  return engine;
}

// The storage-backed engine, as query_kestro_base.
extern "C" KESTRO_EXPORT IKestro* query_kestro(const char* data_folder, int buffer_size) {
  DBApp* app = dbapp_new(data_folder, buffer_size);
  if (!app) return nullptr;
  engine_areas_setup(app);
  return static_cast<IKestro*>(app);
}
