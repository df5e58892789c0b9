// KestroInstance for an application that loads kestro.dll at run time: the
// consumer example (examples/consumer), compiled unchanged for Windows, calls
// this definition, which loads the DLL from the program's folder with
// LoadLibrary, checks that loading printed the banner, and hands on to the
// DLL's own entry point. When the program ends, the DLL is unloaded again
// with FreeLibrary; an unload that has not returned within 20 s (its hooks
// run under the loader lock and may wait for nothing) ends the process with
// status 3 instead of the program's own.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "kestro/kestro.h"

namespace {

const DWORD kUnloadBoundMs = 20000;
HMODULE g_dll = nullptr;  // set by the first KestroInstance call (the application's thread)

// What the process writes to its standard output while the DLL loads (the
// banner and the load line), read back from a temporary file.
std::string load_capturing_stdout(HMODULE* dll) {
  char folder[MAX_PATH], name[MAX_PATH];
  if (!GetTempPathA(sizeof folder, folder) || !GetTempFileNameA(folder, "ldr", 0, name)) {
    *dll = LoadLibraryA("kestro.dll");
    return "";
  }
  fflush(stdout);
  int saved = _dup(1);
  int file = _open(name, _O_WRONLY | _O_TRUNC | _O_BINARY);
  if (saved >= 0 && file >= 0) _dup2(file, 1);
  *dll = LoadLibraryA("kestro.dll");
  fflush(stdout);
  if (saved >= 0 && file >= 0) _dup2(saved, 1);
  if (saved >= 0) _close(saved);
  if (file >= 0) _close(file);
  std::string text;
  if (FILE* f = fopen(name, "rb")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  DeleteFileA(name);
  return text;
}

DWORD WINAPI unload_thread(LPVOID module) { return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : 1; }

// At exit: unload the DLL within the bound, else end the process with 3.
void unload_at_exit(void) {
  if (!g_dll) return;
  HANDLE t = CreateThread(nullptr, 0, unload_thread, g_dll, 0, nullptr);
  DWORD code = 1;
  if (t && WaitForSingleObject(t, kUnloadBoundMs) == WAIT_OBJECT_0 && GetExitCodeThread(t, &code) && code == 0) {
    printf("consumer: kestro.dll unloaded\n");
    fflush(stdout);
    CloseHandle(t);
    return;
  }
  printf("consumer: kestro.dll was not unloaded within %lu ms\n", (unsigned long)kUnloadBoundMs);
  fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 3);
}

}  // namespace

extern "C" Kestro* KestroInstance(int32_t buffer_size) {
  if (!g_dll) {
    HMODULE dll = nullptr;
    std::string printed = load_capturing_stdout(&dll);
    fputs(printed.c_str(), stdout);
    if (!dll) {
      printf("consumer: kestro.dll did not load (error %lu)\n", (unsigned long)GetLastError());
      return nullptr;
    }
    if (printed.find("kestro C++ API - ") == std::string::npos) {
      printf("consumer: kestro.dll printed no banner while loading\n");
      FreeLibrary(dll);
      return nullptr;
    }
    g_dll = dll;
    atexit(unload_at_exit);
  }
  KestroInstanceFn entry = reinterpret_cast<KestroInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(g_dll, "KestroInstance")));
  if (!entry) {
    printf("consumer: kestro.dll has no KestroInstance\n");
    return nullptr;
  }
  return entry(buffer_size);
}
