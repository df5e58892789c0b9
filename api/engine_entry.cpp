// The engines the library hands out (kestro/engine_entry.h): the plain and
// the storage-backed engine, each with every area above the engine set up
// on it before anyone else sees it. The facade makes its engine here too.
#include "kestro/engine_entry.h"

#include "calls/call_area.h"
#include "engine/capi.h"
#include "engine/entry.h"
#include "runtime/export.h"
#include "store/dbapp.h"

namespace {

// The engine with the areas set up; NULL, with the engine released, when
// one could not be (or for NULL).
IKestro* with_areas(CAPI* engine) {
  if (!engine) return nullptr;
  if (calls_area_attach(engine) != 0) {
    engine_release_partial(engine);
    delete engine;
    return nullptr;
  }
  return engine;
}

}  // namespace

extern "C" KESTRO_EXPORT IKestro* query_kestro_base(const char* data_folder, int buffer_size) {
  return with_areas(engine_new(data_folder, buffer_size));
}

extern "C" KESTRO_EXPORT IKestro* query_kestro(const char* data_folder, int buffer_size) {
  return with_areas(dbapp_new(data_folder, buffer_size));
}
