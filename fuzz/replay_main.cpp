// Replays a fuzz target's corpus: every file below the given folders (or the
// given files) is fed once to LLVMFuzzerTestOneInput. Built into each fuzz
// target's "_replay" program so the corpus runs as an ordinary test under the
// sanitizers of the test build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int run_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return -1;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
  fclose(f);
  // Copy into an exact-size heap block so out-of-bounds reads are caught.
  uint8_t* exact = static_cast<uint8_t*>(malloc(buf.size() ? buf.size() : 1));
  if (!buf.empty()) memcpy(exact, buf.data(), buf.size());
  LLVMFuzzerTestOneInput(exact, buf.size());
  free(exact);
  return 0;
}

static int run_path(const std::string& path, int* count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "missing %s\n", path.c_str());
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    ++*count;
    return run_file(path);
  }
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int rc = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (run_path(path + "/" + e->d_name, count) != 0) rc = -1;
  }
  closedir(d);
  return rc;
}

int main(int argc, char** argv) {
  int count = 0, rc = 0;
  for (int i = 1; i < argc; ++i)
    if (run_path(argv[i], &count) != 0) rc = 1;
  printf("replayed %d inputs\n", count);
  return rc != 0 || count == 0 ? 1 : 0;
}
