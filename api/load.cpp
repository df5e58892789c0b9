// The shared library's load and unload hooks and its program entry point.
//
// Nothing refers to this file's functions: the shared library holds them
// (its initialiser and finaliser lists, its ELF entry point), while programs
// linked with the static archive leave them out. The macOS build runs the
// load hook from a static initialiser, which registers the unload hook with
// __cxa_atexit, and has no program entry.
#include <unistd.h>

#include <cstdio>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "runtime/export.h"
#include "runtime/platform.h"
#include "services/http.h"

#if defined(KESTRO_MACOS)

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace {

// Unloading (the process ends): the singleton's engine stops; nothing is
// freed.
void kestro_fini(void*) {
  CKestro* singleton = facade_singleton();
  if (singleton) singleton->stop();
  printf("stopping kestro api\n");
}

// Loading: the banner line, then the process-wide HTTP set-up; the unload
// hook is registered for this library.
void kestro_init() {
  printf("loading kestro api - %s\n", KESTRO_WEB_SITE);
  http_init();
  __cxa_atexit(kestro_fini, nullptr, &__dso_handle);
}

struct LoadHook {
  LoadHook() { kestro_init(); }
};
const LoadHook g_load_hook;

}  // namespace

#else

#if defined(_WIN32)
// The DLL's static constructor and destructor run under the loader lock:
// they start no winsock (the singleton's construction runs http_init) and
// join no thread. Once loaded the DLL stays resident (pinned), as the shared
// library does elsewhere, so threads it started never run in unmapped code;
// at process exit Windows has ended those threads before the destructor runs,
// so it stops nothing.
__attribute__((constructor)) static void kestro_init() {
  printf("loading kestro api - %s\n", KESTRO_WEB_SITE);
  HMODULE self;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&kestro_init), &self);
}

__attribute__((destructor)) static void kestro_fini() { printf("stopping kestro api\n"); }
#else
// Loading: the banner line, then the process-wide HTTP set-up.
__attribute__((constructor)) static void kestro_init() {
  puts("loading kestro api - " KESTRO_WEB_SITE);
  http_init();
}

// Unloading (the process ends: the library stays resident once loaded):
// the singleton's engine stops; nothing is freed.
__attribute__((destructor)) static void kestro_fini() {
  CKestro* singleton = facade_singleton();
  if (singleton) singleton->stop();
  puts("stopping kestro api");
}
#endif

#endif

// Entered as a program start, without a caller frame: the stack is aligned
// on entry. Exits at once, without exit handlers.
#if defined(__i386__) || defined(__x86_64__)
#define KESTRO_ENTRY_ALIGN __attribute__((force_align_arg_pointer))
#else
#define KESTRO_ENTRY_ALIGN
#endif

extern "C" KESTRO_EXPORT KESTRO_ENTRY_ALIGN __attribute__((noreturn)) void kestro_info(void) {
  puts("kestro C++ API - " KESTRO_WEB_SITE);
  fflush(stdout);
  _exit(1);
}

#if !defined(_WIN32)  // a DLL is no program: it keeps kestro_info unexported
// The program interpreter that runs the library file as a program: this
// platform's dynamic loader.
#if defined(KESTRO_MACOS)
// No program interpreter: the macOS library is not started as a program.
#elif defined(__x86_64__)
#define KESTRO_INTERPRETER "/lib64/ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define KESTRO_INTERPRETER "/lib/ld-linux-aarch64.so.1"
#elif defined(__i386__)
#define KESTRO_INTERPRETER "/lib/ld-linux.so.2"
#endif
#ifdef KESTRO_INTERPRETER
__attribute__((section(".interp"), used)) static const char kestro_interpreter[] = KESTRO_INTERPRETER;
#endif
#endif  // !_WIN32
