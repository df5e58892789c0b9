// The facade's exported entry points and the singleton behind them.
#if !defined(_WIN32)
#include <pwd.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "engine/entry.h"
#include "kestro/engine_entry.h"  // beside engine/entry.h: one signature for both
#include "runtime/export.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/utf8.h"

namespace {

constexpr uint32_t kCreationWaitMs = 10;
constexpr long kPasswordBufferDefault = 16384;

std::atomic<CKestro*> g_singleton{nullptr};  // published once, with its data folder set
std::atomic<uint32_t> g_creation_guard{0};   // bit 0: a caller is making the singleton
std::atomic<IKestro*> g_engine{nullptr};     // the singleton's engine, for get_api

// Makes the singleton and publishes it once its data folder is set, so that
// no caller sees the object before the creator's setPath ran. NULL, with
// the guard cleared for a later try, when the engine could not be made.
Kestro* create_singleton(int32_t size, uint8_t platform_code, const char* version, const char* os) {
  char folder[FACADE_FOLDER_MAX];
  default_data_folder(folder, sizeof folder);
  CKestro* made = new (std::nothrow) CKestro(folder, size, platform_code, version, os);
  if (!made || !made->engine) {
    LOG_EF("create_api_instance", "kestro engine not created\n");
    if (made) {
      free(made->api_version);
      free(made->os_name);
    }
    delete made;
    g_creation_guard.store(0, std::memory_order_release);
    return nullptr;
  }
  if (folder[0]) made->setPath(folder);
  g_engine.store(made->engine, std::memory_order_release);
  g_singleton.store(made, std::memory_order_release);
  return made;
}

#if !defined(_WIN32)
// The password database's home folder of this user, or NULL.
char* password_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = kPasswordBufferDefault;
  char* buf = (char*)malloc((size_t)size);
  if (!buf) return nullptr;
  struct passwd entry;
  struct passwd* found = nullptr;
  char* home = nullptr;
  if (getpwuid_r(getuid(), &entry, buf, (size_t)size, &found) == 0 && found && found->pw_dir) {
    home = str_duplicate(found->pw_dir);
  }
  free(buf);
  return home;
}

// The fallback folder lies in a directory every user may write to: another
// user could have put a link or a folder of theirs there first. It is used
// only when it is a real directory owned by this user.
int fallback_data_folder(char* buf, size_t size) {
  buf[0] = 0;
  if (mkdir(FACADE_FALLBACK_FOLDER, 0700) != 0 && errno != EEXIST) {
    LOG_EF("default_data_folder", "%s not created: errno %d\n", FACADE_FALLBACK_FOLDER, errno);
    return -1;
  }
  struct stat st;
  if (lstat(FACADE_FALLBACK_FOLDER, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    LOG_EF("default_data_folder", "%s refused: not a directory of this user\n", FACADE_FALLBACK_FOLDER);
    return -1;
  }
  snprintf(buf, size, "%s", FACADE_FALLBACK_FOLDER);
  return 0;
}
#endif

}  // namespace

// The Windows build's folders come from platform/windows/entry.cpp.
#if !defined(_WIN32)
char* home_directory() {
  const char* home = getenv("HOME");
  if (home) return str_duplicate(home);
  return password_home();
}

int default_data_folder(char* buf, size_t size) {
  char* home = home_directory();
  if (!home) return fallback_data_folder(buf, size);
  snprintf(buf, size, "%s/.kestro", home);
  free(home);
  return 0;
}
#endif

Kestro* create_api_instance(int32_t size, uint8_t platform_code, const char* version, const char* os) {
  for (;;) {
    CKestro* made = g_singleton.load(std::memory_order_acquire);
    if (made) return made;
    if (g_creation_guard.fetch_or(1, std::memory_order_acq_rel) == 0) {
      return create_singleton(size, platform_code, version, os);
    }
    sleep_ms(kCreationWaitMs);
  }
}

Kestro* get_api_instance() { return g_singleton.load(std::memory_order_acquire); }

IKestro* get_api() {
  IKestro* engine = g_engine.load(std::memory_order_acquire);
  if (!engine) LOG_E("kestro is not initialized\n");
  return engine;
}

CKestro* facade_singleton() { return g_singleton.load(std::memory_order_acquire); }

// ---- Exported entry points --------------------------------------------------------

extern "C" KESTRO_EXPORT Kestro* KestroInstance(int32_t bufferSize) {
  return create_api_instance(bufferSize, FACADE_PLATFORM_CPP, nullptr, nullptr);
}

extern "C" KESTRO_EXPORT Kestro* KestroPythonInstance(int32_t bufferSize, const char* apiVersion, const char* osName) {
  return create_api_instance(bufferSize, FACADE_PLATFORM_PYTHON, apiVersion, osName);
}

extern "C" KESTRO_EXPORT KestroMessage* KestroMessageInstance(const char* peer, uint32_t groupId) {
  return message_object_new(peer, groupId);
}

extern "C" KESTRO_EXPORT int32_t KestroInterfaceVersion(void) { return 4; }

extern "C" KESTRO_EXPORT int32_t KestroIsUTF8(const char* text, int32_t length) {
  return utf8_check(text, length > 0 ? (size_t)length : 0);
}
