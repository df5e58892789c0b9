// The facade as an application meets it: the shared library loaded through
// dlopen, the Kestro singleton from its entry points, and a session with the
// loopback test service reached through KESTRO_SERVICE and SSL_CERT_FILE.
//
// The singleton lives as long as its process, so every case that needs a
// fresh one runs as ApiChild.DISABLED_<name> in a process of its own (this
// program started again with a filter); the ApiProcess cases start them.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestro/kestro.h"
#include "store/schema.h"  // RESET_SETTINGS
#include "support/command.h"
#include "support/temp_folder.h"
#include "support/test_service.h"
#include "support/test_token.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kAlice = 1001;
const char kAppId[] = "com.kestro.test";  // the service's application id
const char kDeprecation[] = "The Kestro.setAppName() and setAppId() functions are deprecated.";
const char kFallback[] = "/var/tmp/.kestro";

// ---- The library through its entry points ------------------------------------------

struct Library {
  void* handle = nullptr;
  KestroInstanceFn instance = nullptr;
  KestroPythonInstanceFn python = nullptr;
  KestroMessageInstanceFn message = nullptr;
  KestroInterfaceVersionFn version = nullptr;
  KestroIsUTF8Fn is_utf8 = nullptr;
};

bool library_open(Library* lib) {
  lib->handle = dlopen(KESTRO_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) return false;
  lib->instance = (KestroInstanceFn)dlsym(lib->handle, "KestroInstance");
  lib->python = (KestroPythonInstanceFn)dlsym(lib->handle, "KestroPythonInstance");
  lib->message = (KestroMessageInstanceFn)dlsym(lib->handle, "KestroMessageInstance");
  lib->version = (KestroInterfaceVersionFn)dlsym(lib->handle, "KestroInterfaceVersion");
  lib->is_utf8 = (KestroIsUTF8Fn)dlsym(lib->handle, "KestroIsUTF8");
  return lib->instance && lib->python && lib->message && lib->version && lib->is_utf8;
}

// The library loaded and its object made by KestroInstance; NULL when
// either failed.
Kestro* loaded_instance(Library* lib) { return library_open(lib) ? lib->instance(0) : nullptr; }

// What the library writes to standard output (its log lines) while alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char name[] = "/tmp/kestro-api-out-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StdoutCapture() { finish(); }
  std::string finish() {
    if (saved_ < 0) return text_;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    std::vector<char> buf(1 << 16);
    lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd_, buf.data(), buf.size())) > 0) text_.append(buf.data(), (size_t)n);
    close(fd_);
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
  return count;
}

// Connection statuses the application's listener received.
class StatusListener : public KestroListener {
 public:
  int32_t onMessage(KestroMessage*) override { return 0; }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onMessageStatus(KestroMessage*) override { return 0; }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t status) override {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_.push_back(status);
    return 0;
  }
  void onEndToEndStatus(const char*, int32_t) override {}
  std::vector<int32_t> statuses() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }
  bool saw(int32_t status) {
    std::vector<int32_t> all = statuses();
    for (int32_t s : all)
      if (s == status) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> statuses_;
};

// ---- Folders, threads and processes ------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Threads of this process named name (the engine names its worker).
int threads_named(const char* name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (struct dirent* d = readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) count++;
  }
  closedir(tasks);
  return count;
}

std::string self_exe() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  return exe;
}

#define CHILD_ONLY() \
  if (!getenv("KESTRO_API_CHILD")) GTEST_SKIP() << "run by the ApiProcess cases in a process of their own"

// Runs ApiChild.DISABLED_<name> in a process of its own with the extra
// environment assignments env; its whole output.
std::string run_child(const std::string& name, const std::string& env = "") {
  std::string cmd = env + " KESTRO_API_CHILD=1 '" + self_exe() +
                    "' --gtest_also_run_disabled_tests --gtest_filter=ApiChild.DISABLED_" + name + " 2>&1";
  bool ok = false;
  std::string out = run_command(cmd, &ok, false);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << out;
  return out;
}

// ---- A session with the loopback service -----------------------------------------------

// The test service with alice, and this process's environment pointing the
// library at it: the service (KESTRO_SERVICE), its CA (SSL_CERT_FILE) and a
// home folder of the test's own.
struct ServiceSetup {
  TestService service;
  TestToken alice = {};
  TempFolder dir;
  bool ok = false;
  ServiceSetup() {
    TestServiceConfig config;
    if (dir.path.empty() || test_service_start(&service, &config) != 0) return;
    if (test_service_add_user(&service, kAlice, "alice", &alice) != 0) return;
    std::string target = "127.0.0.1:" + std::to_string(service.port);
    std::string home = dir.path + "/home";
    mkdir(home.c_str(), 0700);
    setenv("KESTRO_SERVICE", target.c_str(), 1);
    setenv("SSL_CERT_FILE", service.ca_path, 1);
    setenv("HOME", home.c_str(), 1);
    ok = true;
  }
  ~ServiceSetup() { test_service_stop(&service); }
  // The first login request the service accepted from alice; false when none.
  bool accepted_login(TsLogin* out) {
    for (const TsLogin& l : test_service_logins(&service)) {
      if (l.uid == kAlice && l.verdict == "ok") {
        *out = l;
        return true;
      }
    }
    return false;
  }
  // Platform item (8) of alice's first login request.
  int first_platform() {
    for (const TsLogin& l : test_service_logins(&service)) {
      uint64_t platform = 0;
      if (l.uid == kAlice && l.attempt == 0 && ts_items_uint(l.items, 8, &platform) == 0) return (int)platform;
    }
    return -1;
  }
};

// setAccessToken, setAppName, setDatabase, start; true once online.
bool log_in(Kestro* k, const ServiceSetup& s) {
  k->setAccessToken(s.alice.text);
  k->setAppName(kAppId);
  if (k->setDatabase("app.db", 0) != 0) return false;
  k->start();
  return wait_for([&] { return k->getConnectionStatus() == 1; }, 30000);
}

// What a child with a session starts from: the service with alice, the
// library loaded and its object; k is NULL when any step failed.
struct ChildSetup {
  ServiceSetup s;
  Library lib;
  Kestro* k = nullptr;
  ChildSetup() {
    if (s.ok) k = loaded_instance(&lib);
  }
};

void stop_and_join(Kestro* k) {
  EXPECT_EQ(0, k->stop());
  EXPECT_EQ(0, k->join());
  EXPECT_EQ(0, threads_named("kestro-api"));
}

struct Utf8Case {
  const char* text;
  int32_t length;
  int32_t expect;
};

const Utf8Case kUtf8Cases[] = {
    {nullptr, 0, 0},
    {"plain ascii", 0, 1},
    {"caf\xc3\xa9", 0, 1},
    {"\xf0\x9f\x98\x80 and \xf0\x9f\x98\x81", 0, 3},  // two 4-byte sequences
    {"\xff", 0, 0},
    {"\xc3", 0, 0},              // cut short
    {"\xc0\xaf", 0, 0},          // overlong
    {"ok\0\xff", 4, 1},          // the NUL ends the text
    {"\xf0\x9f\x98\x80", 2, 0},  // the length cuts a sequence
    {"\xff\xbf\xbf\xbf", 0, 0},  // no lead byte
    {"\xf4\x90\x80\x80", 0, 0},  // U+110000, above the last code point
    {"\xf4\x8f\xbf\xbf", 0, 2},  // U+10FFFF
};

void expect_version_and_utf8(const Library& lib) {
  EXPECT_EQ(4, lib.version());
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(c.expect, lib.is_utf8(c.text, c.length)) << (c.text ? c.text : "(null)") << " length " << c.length;
  }
}

}  // namespace

// ---- The binary interface ------------------------------------------------------------------

namespace {

// The vtable slot of a virtual member function (Itanium C++ ABI on x86:
// the pointer holds 1 + the slot's byte offset).
template <typename F>
size_t slot_of(F function) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof(F) == sizeof raw, "member function pointer layout");
  memcpy(&raw, &function, sizeof raw);
  return (raw.ptr - 1) / sizeof(void*);
}

struct Slot {
  const char* name;
  size_t slot;
};
#define SLOT(cls, op) \
  Slot { #op, slot_of(&cls::op) }

}  // namespace

// Applications and bindings call the interfaces by slot: the operations sit
// in this order, after the two slots of the virtual destructor.
TEST(ApiInterface, OperationsSitInTheirSlots) {
#if defined(__x86_64__) || defined(__i386__)
  const Slot kestro[] = {
      SLOT(Kestro, getConnectionStatus),
      SLOT(Kestro, setPath),
      SLOT(Kestro, getPath),
      SLOT(Kestro, getDatabasePath),
      SLOT(Kestro, getImagePath),
      SLOT(Kestro, getVideoPath),
      SLOT(Kestro, getAudioPath),
      SLOT(Kestro, getFilePath),
      SLOT(Kestro, setDatabase),
      SLOT(Kestro, resetDatabase),
      SLOT(Kestro, backupDatabase),
      SLOT(Kestro, restoreDatabase),
      SLOT(Kestro, setAccessToken),
      SLOT(Kestro, getEndToEndEncryption),
      SLOT(Kestro, setPresenceMode),
      SLOT(Kestro, setUploadUrl),
      SLOT(Kestro, setListener),
      SLOT(Kestro, getTimestamp),
      SLOT(Kestro, resend),
      SLOT(Kestro, sendPresence),
      SLOT(Kestro, setBufferSize),
      SLOT(Kestro, setEditWindow),
      SLOT(Kestro, getEditWindow),
      SLOT(Kestro, setRemoteOperationMask),
      SLOT(Kestro, blankMessages),
      SLOT(Kestro, deleteMessage),
      SLOT(Kestro, blankLocalMessage),
      SLOT(Kestro, deleteMessages),
      SLOT(Kestro, removeMessage),
      SLOT(Kestro, deleteLocalMessage),
      SLOT(Kestro, deleteConversation),
      SLOT(Kestro, reservedOption),
      SLOT(Kestro, createReadSession),
      SLOT(Kestro, start),
      SLOT(Kestro, stop),
      SLOT(Kestro, setForeground),
      SLOT(Kestro, join),
      SLOT(Kestro, getSelfUid),
      SLOT(Kestro, getSelfAddress),
      SLOT(Kestro, setAppName),
      SLOT(Kestro, setAppId),
      SLOT(Kestro, getUniqueMessageId),
      SLOT(Kestro, newMessageId),
      SLOT(Kestro, identity),
      SLOT(Kestro, setSetting),
      SLOT(Kestro, getSetting),
      SLOT(Kestro, deleteSetting),
      SLOT(Kestro, setCallOption),
      SLOT(Kestro, setCallOptionPointer),
      SLOT(Kestro, getServerFlag),
      SLOT(Kestro, newMessage),
      SLOT(Kestro, newPeerMessage),
      SLOT(Kestro, newGroupMessage),
      SLOT(Kestro, newPresence),
      SLOT(Kestro, createPeerMessage),
      SLOT(Kestro, createGroupMessage),
      SLOT(Kestro, newPeerPresence),
      SLOT(Kestro, newGroupPresence),
  };
  ASSERT_EQ(58u, sizeof kestro / sizeof kestro[0]);
  for (size_t i = 0; i < 58; i++) EXPECT_EQ(i + 2, kestro[i].slot) << kestro[i].name;
  const Slot listener[] = {
      SLOT(KestroListener, onMessage),          SLOT(KestroListener, onMessageUpdate),
      SLOT(KestroListener, onMessageStatus),    SLOT(KestroListener, onPresence),
      SLOT(KestroListener, onConnectionStatus), SLOT(KestroListener, onEndToEndStatus),
  };
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(i + 2, listener[i].slot) << listener[i].name;
  const Slot session[] = {
      SLOT(KestroReadSession, read),
      SLOT(KestroReadSession, open),
      SLOT(KestroReadSession, close),
      SLOT(KestroReadSession, sync),
      SLOT(KestroReadSession, enableReadReceipt),
      SLOT(KestroReadSession, setSummary),
      SLOT(KestroReadSession, setAscending),
      SLOT(KestroReadSession, setFilesOnly),
      SLOT(KestroReadSession, setSelectedStatusesOnly),
      SLOT(KestroReadSession, includeStatus21),
      SLOT(KestroReadSession, includeStatus22),
      SLOT(KestroReadSession, includeStatus23),
      SLOT(KestroReadSession, includeCallLog),
  };
  for (size_t i = 0; i < 13; i++) EXPECT_EQ(i + 2, session[i].slot) << session[i].name;
  const Slot e2e[] = {
      SLOT(KestroEndToEndEncryption, enable),
      SLOT(KestroEndToEndEncryption, getStatus),
      SLOT(KestroEndToEndEncryption, isActive),
      SLOT(KestroEndToEndEncryption, setLevel),
      SLOT(KestroEndToEndEncryption, setFlags),
      SLOT(KestroEndToEndEncryption, setSecret),
      SLOT(KestroEndToEndEncryption, setMode),
      SLOT(KestroEndToEndEncryption, setData),
      SLOT(KestroEndToEndEncryption, saveCertificate),
      SLOT(KestroEndToEndEncryption, setCertificate),
      SLOT(KestroEndToEndEncryption, setPeerCertificate),
      SLOT(KestroEndToEndEncryption, getPeerText),
      SLOT(KestroEndToEndEncryption, getPeerText2),
      SLOT(KestroEndToEndEncryption, getSecurityCode),
      SLOT(KestroEndToEndEncryption, getPeerFingerprint),
      SLOT(KestroEndToEndEncryption, setLimits),
  };
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(i + 2, e2e[i].slot) << e2e[i].name;
#else
  GTEST_SKIP() << "member function pointers are read as the x86 Itanium ABI lays them out";
#endif
}

// ---- Cases in processes of their own ------------------------------------------------------

TEST(ApiProcess, OneObjectForConcurrentFirstCallers) { run_child("OneObjectForConcurrentFirstCallers"); }
TEST(ApiProcess, SessionThroughTheService) { run_child("SessionThroughTheService"); }
TEST(ApiProcess, PythonEntryFirst) { run_child("PythonEntryFirst"); }
TEST(ApiProcess, RefusedStartIsAnswered) { run_child("RefusedStartIsAnswered"); }

TEST(ApiProcess, BufferSizeGivenToTheEngine) {
  const struct {
    int32_t given;
    uint32_t engine;
  } cases[] = {{0, 4194304}, {1000, 64000}, {63999, 64000}, {64000, 64000}, {300000, 300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    run_child("BufferSize",
              "KESTRO_API_SIZE=" + std::to_string(c.given) + " KESTRO_API_ENGINE_SIZE=" + std::to_string(c.engine));
  }
}

// Unloading leaves the library resident: the worker it started runs on, and
// the process exits cleanly (the finaliser stops the engine at exit).
TEST(ApiProcess, UnloadKeepsTheLibraryResident) {
  std::string out = run_child("UnloadKeepsTheLibraryResident");
  size_t passed = out.find("[  PASSED  ] 1 test.");
  size_t stopping = out.find("stopping kestro api");
  EXPECT_NE(std::string::npos, stopping) << out;
  EXPECT_LT(passed, stopping) << out;
}

// ---- HOME unset and no password entry ---------------------------------------------------------

namespace {

enum Plant { PLANT_NOTHING, PLANT_SYMLINK, PLANT_OTHER_OWNER };

uid_t unused_uid() {
  for (uid_t uid = 54321; uid < 60000; uid++)
    if (!getpwuid(uid)) return uid;
  return 0;
}

// Runs ApiChild.DISABLED_FallbackFolder as a uid without a password entry,
// HOME unset, in a mount namespace of its own whose /var/tmp is a new empty
// tmpfs prepared as plant says; true when the child passed. Its output in *out.
bool run_as_stranger(Plant plant, const char* expect, std::string* out) {
  uid_t uid = unused_uid();
  std::string exe = self_exe();
  char log_name[] = "/tmp/kestro-api-child-XXXXXX";
  int log = mkstemp(log_name);
  if (uid == 0 || exe.empty() || log < 0) return false;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fail = unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0;
    if (!fail && plant == PLANT_SYMLINK) {
      fail = mkdir("/var/tmp/elsewhere", 0700) != 0 || chown("/var/tmp/elsewhere", uid, uid) != 0 ||
             symlink("/var/tmp/elsewhere", kFallback) != 0;
    }
    if (!fail && plant == PLANT_OTHER_OWNER) fail = mkdir(kFallback, 0755) != 0;  // root's
    fail = fail || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0;
    if (fail) _exit(3);
    dup2(log, 1);
    dup2(log, 2);
    unsetenv("HOME");
    setenv("KESTRO_API_CHILD", "1", 1);
    setenv("KESTRO_API_EXPECT", expect, 1);
    execl(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=ApiChild.DISABLED_FallbackFolder", (char*)nullptr);
    _exit(4);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  std::ifstream in(log_name);
  std::stringstream text;
  text << in.rdbuf();
  *out = "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + text.str();
  close(log);
  unlink(log_name);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out->find("[  PASSED  ] 1 test.") != std::string::npos;
}

}  // namespace

TEST(ApiProcess, WithoutAHomeTheFallbackFolderIsUsed) {
  if (getuid() != 0) GTEST_SKIP() << "needs root (a mount namespace and another uid)";
  std::string out;
  EXPECT_TRUE(run_as_stranger(PLANT_NOTHING, "used", &out)) << out;
}

// The fallback folder lies in a directory every user may write to: a link
// or another user's folder planted there is not taken.
TEST(ApiProcess, APlantedFallbackFolderIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root (a mount namespace and another uid)";
  const struct {
    Plant plant;
    const char* name;
  } cases[] = {{PLANT_SYMLINK, "symbolic link"}, {PLANT_OTHER_OWNER, "another user's folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_TRUE(run_as_stranger(c.plant, "refused", &out)) << out;
  }
}

// ---- The children ----------------------------------------------------------------------------

// Two threads calling KestroInstance at once get one object (one engine
// made); KestroPythonInstance later gives it unchanged (the login still
// says platform 3). A thread that got the object and set its folder keeps
// it: the creator's default folder was set before the object was handed out.
TEST(ApiChild, DISABLED_OneObjectForConcurrentFirstCallers) {
  CHILD_ONLY();
  ServiceSetup s;
  ASSERT_TRUE(s.ok);
  Library lib;
  ASSERT_TRUE(library_open(&lib)) << dlerror();
  expect_version_and_utf8(lib);

  const std::string own = s.dir.path + "/own";
  std::atomic<int> ready{0};
  Kestro* got[2] = {nullptr, nullptr};
  StdoutCapture capture;
  std::thread creator([&] {
    ready++;
    while (ready.load() < 2) {
    }
    got[0] = lib.instance(0);
  });
  std::thread other([&] {
    ready++;
    while (ready.load() < 2) {
    }
    got[1] = lib.instance(0);
    got[1]->setPath(own.c_str());
  });
  creator.join();
  other.join();
  std::string made = capture.finish();
  ASSERT_NE(nullptr, got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(1u, occurrences(made, "kestro init - dl")) << made;
  EXPECT_EQ(own, got[0]->getPath());
  EXPECT_EQ(got[0], lib.python(0, "9.9.9", "TestOS"));
  EXPECT_EQ(got[0], lib.instance(123456));
  expect_version_and_utf8(lib);

  ASSERT_TRUE(log_in(got[0], s));
  EXPECT_EQ(3, s.first_platform());
  stop_and_join(got[0]);
}

// The application's first session: folders, token, database, start, a sent
// record acknowledged, identity, settings, edit limits, stop and join.
TEST(ApiChild, DISABLED_SessionThroughTheService) {
  CHILD_ONLY();
  ServiceSetup s;
  ASSERT_TRUE(s.ok);
  Library lib;
  StdoutCapture loading;
  ASSERT_TRUE(library_open(&lib)) << dlerror();
  EXPECT_NE(std::string::npos, loading.finish().find("loading kestro api - https://"));
  Kestro* k = lib.instance(0);
  ASSERT_NE(nullptr, k);
  // Before any setPath the data folder is the default one below HOME.
  EXPECT_EQ(std::string(getenv("HOME")) + "/.kestro", k->getPath());
  StatusListener listener;
  EXPECT_EQ(0, k->setListener(&listener));

  const std::string data = s.dir.path + "/data";
  EXPECT_EQ(0, k->setPath(data.c_str()));
  EXPECT_EQ(data, k->getPath());
  EXPECT_EQ(data + "/Databases", k->getDatabasePath());
  for (const char* sub : {"Databases", "logs", "Temp"}) EXPECT_TRUE(exists(data + "/" + sub)) << sub;

  EXPECT_EQ(0, k->setAccessToken(s.alice.text));
  StdoutCapture deprecation;
  k->setAppName(kAppId);
  EXPECT_EQ(1u, occurrences(deprecation.finish(), kDeprecation));
  EXPECT_EQ(0, k->setDatabase("app.db", 0));
  EXPECT_TRUE(exists(data + "/Databases/app-1001.db"));
  EXPECT_EQ(0, k->start());
  ASSERT_TRUE(wait_for([&] { return k->getConnectionStatus() == 1; }, 30000));
  // The login's digest covers the application id: accepted, it was setAppName's.
  TsLogin login;
  EXPECT_TRUE(s.accepted_login(&login));
  EXPECT_EQ(3, s.first_platform());
  EXPECT_EQ(kAlice, k->getSelfUid());
  EXPECT_STREQ("alice", k->getSelfAddress());

  // A record sent and acknowledged: the internal status of the
  // acknowledgement is reported as online and never reaches the listener.
  EXPECT_EQ(0, k->sendPresence("bob", 0, 4, 1, 0));
  ASSERT_EQ(1, test_service_wait(
                   &s.service, [](const TsState& st) { return st.stats.acks_sent >= 1; }, 20000));
  EXPECT_EQ(1, k->getConnectionStatus());
  EXPECT_TRUE(listener.saw(1));
  EXPECT_FALSE(listener.saw(11));

  // Settings: getSetting's value is the caller's copy.
  EXPECT_EQ(0, k->setSetting("colour", "blue"));
  char* value = k->getSetting("colour");
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("blue", value);
  free(value);
  EXPECT_EQ(1, k->deleteSetting("colour"));  // rows deleted
  EXPECT_EQ(nullptr, k->getSetting("colour"));

  int marker = 0;
  EXPECT_EQ(&marker, k->identity(&marker));
  EXPECT_NE(0u, k->newMessageId());
  EXPECT_GT(k->getTimestamp(), 1700000000000ull);  // wall-clock ms

  stop_and_join(k);
  EXPECT_EQ(5, k->getConnectionStatus());
  EXPECT_TRUE(listener.saw(5));

  // A reset runs only for non-zero flags; setDatabase's runs on the open
  // store before it opens the file again.
  EXPECT_EQ(0, k->setSetting("colour", "red"));
  EXPECT_EQ(0, k->resetDatabase(0));
  EXPECT_EQ(0, k->setDatabase("app.db", 0));
  value = k->getSetting("colour");
  EXPECT_STREQ("red", value);
  free(value);
  EXPECT_EQ(0, k->setDatabase("app.db", RESET_SETTINGS));
  EXPECT_EQ(nullptr, k->getSetting("colour"));
}

// The Python entry point, called first, makes the object with platform 4;
// KestroInstance later gives it unchanged.
TEST(ApiChild, DISABLED_PythonEntryFirst) {
  CHILD_ONLY();
  ServiceSetup s;
  ASSERT_TRUE(s.ok);
  Library lib;
  ASSERT_TRUE(library_open(&lib)) << dlerror();
  Kestro* k = lib.python(0, "3.11", "Linux");
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(k, lib.instance(0));
  ASSERT_TRUE(log_in(k, s));
  EXPECT_EQ(4, s.first_platform());
  stop_and_join(k);
}

namespace {

// Starts the library again from its own stop report, as a listener that
// keeps the library running would; start's answer is kept.
class RestartOnStop : public StatusListener {
 public:
  int32_t onConnectionStatus(int32_t status) override {
    StatusListener::onConnectionStatus(status);
    Kestro* k = kestro.load();
    if (status == 5 && k) start_answer = k->start();
    return 0;
  }
  std::atomic<Kestro*> kestro{nullptr};
  std::atomic<int32_t> start_answer{-2};
};

}  // namespace

// A start the library refuses answers -1, since no status ever follows it:
// a token bound to an application id with none given, and a start from the
// worker's stop report while the application's stop is in effect. The
// library stays stopped; a start that can run answers 0.
TEST(ApiChild, DISABLED_RefusedStartIsAnswered) {
  CHILD_ONLY();
  ChildSetup child;
  ASSERT_NE(nullptr, child.k) << dlerror();
  Kestro* k = child.k;
  RestartOnStop listener;
  EXPECT_EQ(0, k->setListener(&listener));
  EXPECT_EQ(0, k->setAccessToken(child.s.alice.text));  // bound to kAppId
  EXPECT_EQ(0, k->setDatabase("app.db", 0));

  StdoutCapture log;
  int32_t answer = k->start();
  EXPECT_NE(std::string::npos, log.finish().find("Invalid App ID"));
  EXPECT_EQ(-1, answer);
  EXPECT_EQ(0, threads_named("kestro-api"));
  EXPECT_TRUE(listener.statuses().empty());

  k->setAppName(kAppId);
  EXPECT_EQ(0, k->start());
  ASSERT_TRUE(wait_for([&] { return k->getConnectionStatus() == 1; }, 30000));
  listener.kestro = k;
  stop_and_join(k);
  EXPECT_TRUE(listener.saw(5));
  EXPECT_EQ(-1, listener.start_answer.load());
  EXPECT_EQ(5, k->getConnectionStatus());
}

TEST(ApiChild, DISABLED_BufferSize) {
  CHILD_ONLY();
  const char* size = getenv("KESTRO_API_SIZE");
  const char* engine = getenv("KESTRO_API_ENGINE_SIZE");
  ASSERT_TRUE(size && engine);
  TempFolder home;
  setenv("HOME", home.path.c_str(), 1);
  Library lib;
  ASSERT_TRUE(library_open(&lib)) << dlerror();
  StdoutCapture capture;
  ASSERT_NE(nullptr, lib.instance(atoi(size)));
  std::string out = capture.finish();
  EXPECT_EQ(1u, occurrences(out, std::string("kestro init - dl 0 buf ") + engine + "\n")) << out;
}

TEST(ApiChild, DISABLED_UnloadKeepsTheLibraryResident) {
  CHILD_ONLY();
  ChildSetup child;
  ASSERT_NE(nullptr, child.k) << dlerror();
  ServiceSetup& s = child.s;
  Kestro* k = child.k;
  ASSERT_TRUE(log_in(k, s));
  EXPECT_EQ(0, dlclose(child.lib.handle));
  void* again = dlopen(KESTRO_SHARED_LIB, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(nullptr, again);
  if (again) dlclose(again);
  // The worker runs on in the library's code: it answers a keepalive request.
  EXPECT_EQ(1, threads_named("kestro-api"));
  uint64_t before = test_service_stats(&s.service).keepalives;
  ASSERT_EQ(0, test_service_send_frame(&s.service, kAlice, 0, TS_TYPE_KEEPALIVE_NOW, 0, {}));
  EXPECT_EQ(1, test_service_wait(
                   &s.service, [&](const TsState& st) { return st.stats.keepalives > before; }, 20000));
  // The same object through the resident library; stopped before the
  // process ends, so that no worker is left to race the exit.
  again = dlopen(KESTRO_SHARED_LIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, again);
  KestroInstanceFn instance = (KestroInstanceFn)dlsym(again, "KestroInstance");
  ASSERT_EQ(k, instance(0));
  stop_and_join(k);
  dlclose(again);
}

// Run by run_as_stranger: KESTRO_API_EXPECT "used" or "refused".
TEST(ApiChild, DISABLED_FallbackFolder) {
  CHILD_ONLY();
  const char* expect = getenv("KESTRO_API_EXPECT");
  ASSERT_NE(nullptr, expect);
  ASSERT_EQ(nullptr, getenv("HOME"));
  ASSERT_EQ(nullptr, getpwuid(getuid()));
  Library lib;
  Kestro* k = loaded_instance(&lib);
  ASSERT_NE(nullptr, k) << dlerror();
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = kAlice;
  spec.tid = 5000000;
  spec.app_id = kAppId;
  TestToken token;
  ASSERT_EQ(0, test_token_mint(&spec, &token));
  EXPECT_EQ(0, k->setAccessToken(token.text));
  struct stat st;
  if (strcmp(expect, "used") == 0) {
    EXPECT_STREQ(kFallback, k->getPath());
    ASSERT_EQ(0, lstat(kFallback, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(getuid(), st.st_uid);
    EXPECT_EQ(0, k->setDatabase("app.db", 0));
    EXPECT_TRUE(exists(std::string(kFallback) + "/Databases/app-1001.db"));
  } else {
    // The engine has no data folder: its root reads ".", no databases folder.
    EXPECT_STREQ(".", k->getPath());
    const char* databases = k->getDatabasePath();
    EXPECT_TRUE(databases == nullptr || databases[0] == 0) << databases;
    EXPECT_EQ(-1, k->setDatabase("app.db", 0));
    EXPECT_FALSE(exists("/var/tmp/elsewhere/Databases"));
    EXPECT_FALSE(exists(std::string(kFallback) + "/Databases"));
  }
}
