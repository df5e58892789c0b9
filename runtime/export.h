// Visibility of the library's entry points. Everything else is hidden.
#pragma once

#if defined(_WIN32)
#define KESTRO_EXPORT __declspec(dllexport)
#else
#define KESTRO_EXPORT __attribute__((visibility("default")))
#endif
