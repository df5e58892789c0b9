// The engine's exported entry points, for a program that drives the engine
// interface itself instead of the Kestro object (kestro/kestro.h): tools,
// bindings and tests.
//
// The engine's interfaces (IKestro, IKestroSfu) are not part of the public
// headers: here they are opaque handles.
//
// Ownership: an engine handed out is the caller's and is never freed by the
// library; query_sfu's handle is a part of its engine.
#pragma once

class IKestro;     // an engine
class IKestroSfu;  // an engine's group-call handle

extern "C" {
// An engine without a store over data_folder (may be blank); an outgoing
// buffer below 256000 bytes is raised to that size. NULL when out of memory.
IKestro* query_kestro_base(const char* data_folder, int buffer_size);
// The same engine with its store (the database the application opens
// later). NULL when it could not be made.
IKestro* query_kestro(const char* data_folder, int buffer_size);
// 4.
int query_kestro_interface_version(void);
// The engine's group-call handle; NULL for NULL.
IKestroSfu* query_sfu(IKestro* engine);
}
