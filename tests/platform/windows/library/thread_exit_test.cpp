// Threads of the DLL that end after using per-thread objects: each object is
// destroyed once, with its thread, and nothing is written to freed memory
// (the heaps stay valid), however many threads come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/random.h"
#include "runtime/thread.h"

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_ended{0};

struct Counted {
  int uses = 0;
  Counted() { g_made++; }
  ~Counted() { g_ended++; }
};

void* use_counted(void*) {
  Counted* first = thread_object<Counted>();
  Counted* again = thread_object<Counted>();
  if (!first || first != again) return reinterpret_cast<void*>(1);
  first->uses++;
  return nullptr;
}

TEST(ThreadExit, EachThreadsObjectIsMadeOnceAndEndsWithIt) {
  const int kThreads = 8;
  std::vector<thread_t> threads(kThreads);
  for (thread_t& t : threads) ASSERT_EQ(0, thread_create(&t, use_counted, nullptr, 0));
  for (thread_t& t : threads) {
    void* result = nullptr;
    pthread_join(t, &result);
    EXPECT_EQ(nullptr, result);
  }
  EXPECT_EQ(kThreads, g_made.load());
  EXPECT_EQ(kThreads, g_ended.load());
}

// A document large enough that its parse leaves the thread a spare chunk.
std::string large_document() {
  std::string text = "[";
  for (int i = 0; i < 3000; i++) text += std::to_string(i) + ",";
  text += "0]";
  return text;
}

void* draw_and_parse(void* arg) {
  const std::string* document = static_cast<const std::string*>(arg);
  uint8_t salt[16];
  if (random_secure(salt, sizeof salt) != 0) return reinterpret_cast<void*>(1);
  std::string copy = *document;
  const nx_json* tree = nx_json_load_utf8(&copy[0]);
  if (!tree) return reinterpret_cast<void*>(2);
  nx_json_release(tree);
  return nullptr;
}

bool heaps_valid() {
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; i++) {
    if (!HeapValidate(heaps[i], 0, nullptr)) return false;
  }
  return count > 0;
}

TEST(ThreadExit, SecurePoolsAndSpareChunksEndCleanly) {
  const std::string document = large_document();
  for (int round = 0; round < 20; round++) {
    std::vector<thread_t> threads(10);
    for (thread_t& t : threads) ASSERT_EQ(0, thread_create(&t, draw_and_parse, (void*)&document, 0));
    for (thread_t& t : threads) {
      void* result = nullptr;
      pthread_join(t, &result);
      EXPECT_EQ(nullptr, result);
    }
    ASSERT_TRUE(heaps_valid()) << "round " << round;
  }
}

}  // namespace
