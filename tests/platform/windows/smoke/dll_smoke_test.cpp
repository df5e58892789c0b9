// kestro.dll as an application meets it: loaded with LoadLibrary, its entry
// points found by name, the singleton made, and unloaded again without
// hanging. Run under wine from the folder that holds the DLL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <string>

namespace {

typedef void* (*InstanceFn)(int32_t);
typedef int32_t (*VersionFn)(void);
typedef int32_t (*Utf8Fn)(const char*, int32_t);

// What the process writes to its standard output while fn runs.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  char folder[MAX_PATH], name[MAX_PATH];
  GetTempPathA(sizeof(folder), folder);
  GetTempFileNameA(folder, "out", 0, name);
  fflush(stdout);
  int saved = _dup(1);
  int file = _open(name, _O_WRONLY | _O_TRUNC | _O_BINARY);
  _dup2(file, 1);
  fn();
  fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
  _close(file);
  std::string text;
  if (FILE* f = fopen(name, "rb")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  DeleteFileA(name);
  return text;
}

// An entry point by name, as its own type (through void*: FARPROC's type says
// nothing about the function).
template <typename Fn>
Fn entry(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

DWORD WINAPI unload(LPVOID module) { return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : 1; }

TEST(DllSmoke, LoadsGivesTheInstanceAndUnloads) {
  HMODULE dll = nullptr;
  std::string out = capture_stdout([&] { dll = LoadLibraryA("kestro.dll"); });
  ASSERT_NE(dll, nullptr) << GetLastError();
  EXPECT_NE(out.find("kestro C++ API - "), std::string::npos) << out;
  EXPECT_NE(out.find("loading kestro api - "), std::string::npos) << out;

  // Exactly the five entry points are reachable by name.
  auto instance = entry<InstanceFn>(dll, "KestroInstance");
  auto version = entry<VersionFn>(dll, "KestroInterfaceVersion");
  auto utf8 = entry<Utf8Fn>(dll, "KestroIsUTF8");
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(version, nullptr);
  ASSERT_NE(utf8, nullptr);
  EXPECT_NE(GetProcAddress(dll, "KestroPythonInstance"), nullptr);
  EXPECT_NE(GetProcAddress(dll, "KestroMessageInstance"), nullptr);
  for (const char* hidden : {"query_kestro", "query_kestro_base", "query_sfu", "kestro_info", "http_init"})
    EXPECT_EQ(GetProcAddress(dll, hidden), nullptr) << hidden;
  EXPECT_EQ(version(), 4);
  EXPECT_EQ(utf8("plain", 0), 1);
  EXPECT_EQ(utf8("\xC3", 1), 0);

  void* first = instance(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(instance(0), first);  // the one singleton

  // Unloading runs under the loader lock: it must end (20 s: it joins no
  // thread and waits for nothing).
  HANDLE t = CreateThread(nullptr, 0, unload, dll, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0) << "FreeLibrary did not return";
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(t);
}

}  // namespace
