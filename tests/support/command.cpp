/*
 * Runs shell commands through popen and reads their output to the end; the search for a usable
 * Python is built on that and keeps its answer.
 */
#include "support/command.h"

#include <cstdio>

std::string run_command(const std::string& cmd, bool* ok, bool trim) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  while (trim && !out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const std::string& python_with_cryptography() {
  // The candidates are tried on the first call only; an empty answer is kept too.
  static const std::string found = [] {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
      bool ok = false;
      run_command(std::string(candidate) + " -c 'import cryptography' 2>/dev/null", &ok);
      if (ok) return std::string(candidate);
    }
    return std::string();
  }();
  return found;
}
