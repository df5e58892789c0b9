// Exported entry points of the engine.
#include "runtime/export.h"

extern "C" KESTRO_EXPORT int query_kestro_interface_version(void) { return 4; }
