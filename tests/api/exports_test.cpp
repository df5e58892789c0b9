// The shared library exports its entry points and nothing else; its version
// script (kestro.map) lists exactly them, and the public headers declare them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the version script's global: section (comments dropped).
std::set<std::string> map_global_names(const std::string& script) {
  std::string text = std::regex_replace(script, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::set<std::string> out;
  size_t from = text.find("global:");
  if (from == std::string::npos) return out;
  size_t to = text.find("local:", from);
  std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  std::string part = text.substr(from + 7, to == std::string::npos ? std::string::npos : to - from - 7);
  for (std::sregex_iterator it(part.begin(), part.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// Every public header's text, one after the other.
std::string public_headers() {
  std::string folder = std::string(KESTRO_SOURCE_DIR) + "/include/kestro";
  std::string all;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return all;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) all += read_file(folder + "/" + name);
  }
  closedir(dir);
  return all;
}

}  // namespace

TEST(Exports, TheVersionScriptListsExactlyTheEntryPoints) {
  std::set<std::string> listed = map_global_names(read_file(std::string(KESTRO_SOURCE_DIR) + "/kestro.map"));
  EXPECT_EQ(kEntryPoints, listed);
  EXPECT_EQ(std::set<std::string>({"KestroInstance", "kestro_info", "query_sfu"}),
            map_global_names("/* x; */ { global: KestroInstance; kestro_info ;\n query_sfu; local: *; };"));
}

// A listed name that the library does not define passes the linker
// unnoticed: every listed name and every entry point must be in the dynamic
// symbol table.
TEST(Exports, EveryListedNameAndEntryPointIsDefined) {
  auto syms = defined_dynamic_symbols(KESTRO_SHARED_LIB);
  auto names = map_global_names(read_file(std::string(KESTRO_SOURCE_DIR) + "/kestro.map"));
  ASSERT_FALSE(names.empty());
  names.insert(kEntryPoints.begin(), kEntryPoints.end());
  for (const auto& name : names) EXPECT_TRUE(syms.count(name)) << "not exported: " << name;
}

TEST(Exports, ThePublicHeadersDeclareEveryEntryPoint) {
  std::string headers = public_headers();
  ASSERT_FALSE(headers.empty());
  for (const auto& name : kEntryPoints) {
    EXPECT_TRUE(std::regex_search(headers, std::regex("\\b" + name + "\\("))) << "no public declaration of " << name;
  }
}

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
