// The engine's exported entry points (defined in engine/entry.cpp) and the
// maker of a plain engine. The public header kestro/engine_entry.h declares
// the entry points for applications; the facade includes both, so the
// compiler holds the two to one signature. The exported engine makers
// (query_kestro_base, query_kestro) are the facade's (api/engines.cpp): they
// set up the areas above the engine.
#pragma once

class CAPI;
class IKestro;
class IKestroSfu;

extern "C" {
int query_kestro_interface_version(void);
IKestroSfu* query_sfu(IKestro* engine);
}

// A plain engine (no store, no areas registered: the plain service areas of
// engine/upcalls.h and the plain calls area of engine/call_area.h) over the
// data folder (may be blank); an outgoing buffer below 256000 bytes is
// raised to that size. NULL when out of memory. The caller registers the
// areas it wants before start.
CAPI* engine_new(const char* data_folder, int buffer_size);
