// Saves of the session state racing with field updates that replace the
// memory the encoder reads: every stored blob must load, and hold one of the
// values written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/session_state.h"
#include "kestro/engine_entry.h"
#include "recording_store.h"

namespace {

IKestro* g_engines[64];
size_t g_engine_count = 0;

CAPI* make_engine() {
  IKestro* e = query_kestro_base(nullptr, 0);
  if (g_engine_count < 64) g_engines[g_engine_count++] = e;
  return static_cast<CAPI*>(e);
}

std::string url(int i) { return "https://ice.example/" + std::string((size_t)(i % 97) + 1, (char)('a' + i % 26)); }

TEST(SessionStateConcurrency, SavesNeverTearTheBlock) {
  CAPI* e = make_engine();
  RecordingStore store;
  session_set_store(e, &store);
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (save_settings(e) > 0) saves++;
      }
    });
  }
  std::thread texts([&] {
    for (int i = 0; i < kRounds; i++) {
      std::string u = url(i);
      state_set_text(e, &e->session->ice_url, u.c_str(), (int)u.size());
    }
  });
  std::thread buffers([&] {
    for (int i = 0; i < kRounds; i++) {
      std::string b((size_t)(i * 7 % 600) + 1, (char)i);
      state_set_buffer(e, &e->session->e2e_own, b.data(), (uint32_t)b.size(), (uint32_t)(i % 3));
      // Fields written together under the lock are saved together.
      session_lock(e);
      e->session->sync_position = (uint64_t)i;
      e->session->sync_position_2 = (uint64_t)i * 2;
      session_unlock(e);
    }
  });
  texts.join();
  buffers.join();
  stop = true;
  for (auto& th : threads) th.join();
  session_set_store(e, nullptr);

  std::set<std::string> written;
  for (int i = 0; i < kRounds; i++) written.insert(url(i));
  ASSERT_GT(saves.load(), 0);
  ASSERT_EQ(store.blobs.size(), (size_t)saves.load());
  CAPI* reader = make_engine();
  for (const std::string& blob : store.blobs) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(blob.size()));
    memcpy(copy, blob.data(), blob.size());
    ASSERT_EQ(load_settings(reader, copy, (uint32_t)blob.size()), 0);
    SessionState* s = reader->session;
    if (s->ice_url) {
      EXPECT_EQ(written.count(s->ice_url), 1u) << s->ice_url;
    }
    if (s->e2e_own.len) {
      // One buffer's bytes, never a mix of two.
      uint8_t first = s->e2e_own.data[0];
      for (uint32_t k = 1; k < s->e2e_own.len; k++) ASSERT_EQ(s->e2e_own.data[k], first);
    }
    EXPECT_EQ(s->sync_position_2, s->sync_position * 2);
  }
}

}  // namespace
