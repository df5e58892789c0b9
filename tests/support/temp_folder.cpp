/*
 * Makes uniquely named folders with mkdtemp and deletes trees with nftw, reporting a failed
 * removal as a gtest failure instead of to the caller.
 */
#include "support/temp_folder.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

std::string temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

void remove_tree(const std::string& dir) {
  struct stat st;
  if (dir.empty() || lstat(dir.c_str(), &st) != 0) return;  // nothing (left) to remove
  // Depth first, because remove() takes a directory only once it is empty; a non-zero answer from
  // remove_entry ends the walk.
  if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

std::string TempFolder::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string p = file(name);
  // The unnamed stream closes at the end of this statement, so its buffer is flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p;
}
