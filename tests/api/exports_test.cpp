// The shared library exports its entry points and nothing else.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

namespace {

const std::set<std::string> kEntryPoints = {
    "KestroInstance", "KestroPythonInstance", "KestroMessageInstance", "KestroInterfaceVersion",         "KestroIsUTF8",
    "kestro_info",    "query_kestro",         "query_kestro_base",     "query_kestro_interface_version", "query_sfu",
};

// Defined symbols of the dynamic symbol table, as nm -D reports them.
std::set<std::string> defined_dynamic_symbols(const char* lib) {
  std::set<std::string> out;
  std::string cmd = std::string("nm -D --defined-only ") + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3) out.insert(name);
  }
  pclose(p);
  return out;
}

}  // namespace

TEST(Exports, OnlyEntryPointsAreVisible) {
  auto syms = defined_dynamic_symbols(KESTRO_SHARED_LIB);
  ASSERT_FALSE(syms.empty()) << "nm found no symbols in " << KESTRO_SHARED_LIB;
  for (const auto& s : syms) {
    // Sanitizer builds add their interceptor hooks; version nodes show as names too.
    if (s.rfind("__asan", 0) == 0 || s.rfind("__ubsan", 0) == 0 || s.rfind("__tsan", 0) == 0) continue;
    EXPECT_TRUE(kEntryPoints.count(s)) << "unexpected exported symbol: " << s;
  }
  EXPECT_TRUE(syms.count("query_kestro_interface_version"));
}

TEST(Exports, EveryEntryPointIsDefined) {
  auto syms = defined_dynamic_symbols(KESTRO_SHARED_LIB);
  for (const auto& name : kEntryPoints) EXPECT_TRUE(syms.count(name)) << "not exported: " << name;
}

// Started as a program, the library file prints its banner and exits with 1.
TEST(Exports, TheLibraryFileRunAsAProgramPrintsItsBanner) {
  std::string cmd = std::string("'") + KESTRO_SHARED_LIB + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_EQ(0u, out.rfind("kestro C++ API - https://", 0)) << out;
  EXPECT_EQ(1u, (size_t)std::count(out.begin(), out.end(), '\n')) << out;
}
