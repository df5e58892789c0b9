// The macOS library file: exactly the entry points of its export list, no
// zero-copy send, and the load and unload hooks as a process that loads it
// sees them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

const std::set<std::string> kEntryPoints = {
    "KestroInstance",
    "KestroPythonInstance",
    "KestroMessageInstance",
    "KestroInterfaceVersion",
    "KestroIsUTF8",
    "kestro_info",
    "query_sfu",
};

// Symbols of the dynamic symbol table as nm -D lists them with option.
std::set<std::string> dynamic_symbols(const char* option) {
  std::set<std::string> out;
  std::string cmd = std::string("nm -D ") + option + " " + KESTRO_SHARED_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char first[900], second[900], third[900];
    int n = sscanf(line, "%899s %899s %899s", first, second, third);
    std::string name = n == 3 ? third : n == 2 ? second : "";
    out.insert(name.substr(0, name.find('@')));
  }
  pclose(p);
  return out;
}

// The export list's names without the linker's leading underscore.
std::set<std::string> listed_exports() {
  std::set<std::string> out;
  std::ifstream in(KESTRO_MACOS_EXPORTS);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '_') out.insert(line.substr(1));
  }
  return out;
}

TEST(MacosLibrary, ExportsExactlyTheListedEntryPoints) {
  EXPECT_EQ(kEntryPoints, listed_exports());
  EXPECT_EQ(kEntryPoints, dynamic_symbols("--defined-only"));
}

// Uploads read the file: the library takes no zero-copy call from the system.
TEST(MacosLibrary, NoZeroCopySend) {
  std::set<std::string> imported = dynamic_symbols("--undefined-only");
  ASSERT_TRUE(imported.count("pread") || imported.count("pread64"));
  for (const char* name : {"sendfile", "sendfile64", "splice", "vmsplice", "copy_file_range"})
    EXPECT_EQ(0u, imported.count(name)) << name;
}

// Runs a child that loads the library, optionally creates the singleton
// (its data folder below home), and returns from main; what it printed.
std::string run_loader(bool create, const std::string& home, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("HOME", home.c_str(), 1);
    void* lib = dlopen(KESTRO_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib) _exit(3);
    if (create) {
      auto instance = reinterpret_cast<void* (*)(int)>(dlsym(lib, "KestroInstance"));
      if (!instance || !instance(0)) _exit(4);
    }
    fflush(stdout);
    exit(0);  // exit handlers run
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
  return count;
}

// Loading prints the banner once; the unload hook runs once, at exit, also
// after the singleton and its engine were made.
TEST(MacosLibrary, TheUnloadHookRunsOnceAtExit) {
  char tmpl[] = "/tmp/kestro-macos-home-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "with the singleton" : "loaded only");
    int status = -1;
    std::string out = run_loader(create, tmpl, &status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << out;
    EXPECT_EQ(1u, occurrences(out, "loading kestro api - ")) << out;
    EXPECT_EQ(1u, occurrences(out, "stopping kestro api\n")) << out;
    EXPECT_LT(out.find("loading kestro api - "), out.find("stopping kestro api\n")) << out;
  }
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
