// A folder of a benchmark's own for its files: "kestro-<name>-XXXXXX" made
// under $TMPDIR (else /tmp); "/tmp" itself when it cannot be made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string bench_folder(const char* name) {
  const char* base = getenv("TMPDIR");
  const std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-" + name + "-XXXXXX";
  char buf[512];
  snprintf(buf, sizeof buf, "%s", pattern.c_str());
  return mkdtemp(buf) ? buf : "/tmp";
}
