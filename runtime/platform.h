// Which system's code paths the library is built with, where the shared
// sources differ between systems.
//
// KESTRO_MACOS selects the macOS paths: a macOS compiler sets it here from
// __APPLE__; the stand-in build (-DKESTRO_MACOS_STANDIN=ON) sets it on Linux,
// where platform/macos supplies the system interfaces those paths call
// (runtime/macos.h).
#pragma once

#if defined(__APPLE__) && !defined(KESTRO_MACOS)
#define KESTRO_MACOS 1
#endif
