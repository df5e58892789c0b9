// What the library runs when it is loaded, unloaded or started as a program.
//
// kestro_init and kestro_fini are the shared object's initialiser and
// finaliser; kestro_info is its ELF entry point, so that the library file
// run as a program prints the banner and exits with status 1. They live in
// an object file of their own (api/load.cpp) that nothing references, so
// only the shared library carries them.
#pragma once

#define KESTRO_WEB_SITE "https://kestro.invalid/"

class CKestro;

// The singleton, or NULL before it exists.
CKestro* facade_singleton();
