// Files replaced by many threads at once: each call writes a temporary of
// its own, so every call that reports success stored its bytes whole, the
// file is always one caller's bytes, and no temporary is left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/files.h"
#include "runtime/thread.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;
constexpr size_t kBytes = 96 * 1024;

struct Shared {
  std::string path;
  std::vector<std::string> contents;  // one per thread
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
};

struct Writer {
  Shared* shared;
  int index;
};

void* replace_once(void* arg) {
  Writer* w = static_cast<Writer*>(arg);
  const std::string& bytes = w->shared->contents[(size_t)w->index];
  // Start together, so the replaces overlap.
  w->shared->ready.fetch_add(1);
  while (w->shared->ready.load() < kThreads) sched_yield();
  if (file_replace(w->shared->path.c_str(), bytes.data(), (uint32_t)bytes.size()) != (int)bytes.size()) {
    w->shared->failures.fetch_add(1);
  }
  return nullptr;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(FilesConcurrency, ReplacesAtOnceAreEachWholeAndLeaveNoTemporary) {
  char tmpl[] = "/tmp/kestro-files-conc-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  Shared shared;
  shared.path = dir + "/picture.bin";
  for (int t = 0; t < kThreads; t++) shared.contents.push_back(std::string(kBytes, (char)('a' + t)));
  int mixed = 0;
  for (int round = 0; round < kRounds; round++) {
    shared.ready = 0;
    std::vector<thread_t> handles((size_t)kThreads);
    std::vector<Writer> writers((size_t)kThreads);
    for (int t = 0; t < kThreads; t++) {
      writers[(size_t)t] = {&shared, t};
      ASSERT_EQ(0, thread_create(&handles[(size_t)t], replace_once, &writers[(size_t)t], 0));
    }
    for (thread_t& h : handles) pthread_join(h, nullptr);
    uint32_t n = 0;
    char* data = read_file(shared.path.c_str(), &n);
    std::string stored = data ? std::string(data, n) : std::string();
    free(data);
    bool whole = false;
    for (const std::string& c : shared.contents) whole = whole || stored == c;
    if (!whole) mixed++;
  }
  EXPECT_EQ(0, shared.failures.load()) << "replaces that reported a failure";
  EXPECT_EQ(0, mixed) << "rounds that left a mixed file";
  EXPECT_EQ(std::vector<std::string>{"picture.bin"}, names_in(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
