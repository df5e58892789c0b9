// The engine's exported entry points (defined in engine/entry.cpp). The
// public header kestro/engine_entry.h declares them for applications; the
// facade includes both, so the compiler holds the two to one signature.
#pragma once

class CAPI;
class IKestro;
class IKestroSfu;

extern "C" {
int query_kestro_interface_version(void);
IKestroSfu* query_sfu(IKestro* engine);
}

// A plain engine (no store) over the data folder (may be blank), with none
// of the areas above the engine set up on it; an outgoing buffer below
// 256000 bytes is raised to that size. NULL when out of memory. The
// library's entry point query_kestro_base (api/engine_entry.cpp) is this
// engine with every area set up.
CAPI* engine_new(const char* data_folder, int buffer_size);
