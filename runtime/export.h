// Visibility of the library's entry points. Everything else is hidden.
#pragma once

#if defined(_WIN32)
// The DLL exports exactly the entry points its definition file lists
// (platform/windows/kestro.def).
#define KESTRO_EXPORT
#else
#define KESTRO_EXPORT __attribute__((visibility("default")))
#endif
