// The engine's exported entry points (defined in engine/entry.cpp). The
// public header kestro/engine_entry.h declares them for applications; the
// facade includes both, so the compiler holds the two to one signature.
#pragma once

class IKestro;
class IKestroSfu;

extern "C" {
int query_kestro_interface_version(void);
IKestro* query_kestro_base(const char* data_folder, int buffer_size);
IKestroSfu* query_sfu(IKestro* engine);
}
