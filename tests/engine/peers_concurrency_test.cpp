// Threads racing on the peer and group tables: every address, uid and group
// id ends up with exactly one record, made (and reported) once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"

namespace {

// Sends eight threads at once through the peer or group lookups of one engine and checks that they
// agree on the records. race() lines the threads up, each stores the pointers it got in its own
// row of `seen`, and the main thread compares the rows after the join. A Counter listener tallies
// the callbacks by address or group id, so a record reported twice shows as a count of 2.
IKestro* g_engines[8];
size_t g_engine_count = 0;

constexpr int kThreads = 8;
constexpr int kNames = 64;

class Counter : public QuietListener {
 public:
  // Racing threads can call this at the same time, so the maps change under mu. The arguments tell
  // the events apart: an entry with uid 0, or a uid without an entry.
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) override {
    std::lock_guard<std::mutex> g(mu);
    if (entry && uid == 0 && address) made[address]++;
    if (!entry && uid != 0 && address) mapped[address]++;
    return 0;
  }
  int32_t on_group_record(PeerEntry* group) override {
    std::lock_guard<std::mutex> g(mu);
    groups[group->gid]++;
    return 0;
  }

  std::mutex mu;
  std::map<std::string, int> made;    // (0, address, entry): a record without uid was made
  std::map<std::string, int> mapped;  // (uid, address, NULL)
  std::map<uint32_t, int> groups;
};

CAPI* make_engine(Counter* c) {
  IKestro* i = query_kestro_base(nullptr, 0);
  if (g_engine_count < 8) g_engines[g_engine_count++] = i;
  CAPI* e = static_cast<CAPI*>(i);
  // The listener has to be in place before the first lookup, or early callbacks would go
  // uncounted.
  e->add_listener(0, c, 1);
  return e;
}

template <typename Fn>
void race(Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it; the rest can be taken by reference, as race() joins
    // before it returns.
    threads.emplace_back([&, t] {
      ready++;
      // Spins until the last thread has checked in, so that they enter fn close together and their
      // lookups overlap.
      while (ready.load() < kThreads) {
      }
      fn(t);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(PeersConcurrency, OneRecordPerAddress) {
  Counter* c = new Counter();  // lives with the engine
  CAPI* e = make_engine(c);
  std::vector<std::vector<PeerEntry*>> seen(kThreads, std::vector<PeerEntry*>(kNames));
  race([&](int t) {
    for (int i = 0; i < kNames; i++) {
      // Each thread walks the names from another starting point.
      int k = (i + t * 7) % kNames;
      std::string name = "racer-" + std::to_string(k);
      // The rows are sized beforehand and the threads write to different elements, so `seen` needs
      // no lock.
      seen[t][k] = peer_get_or_create(e, 0, name.c_str(), (int32_t)name.size());
    }
  });
  for (int k = 0; k < kNames; k++) {
    ASSERT_NE(seen[0][k], nullptr);
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
  }
  // 8 threads with 64 names make 512 calls, which must leave 64 records.
  EXPECT_EQ(e->peers_by_address.count(), (uint32_t)kNames);
  EXPECT_EQ(c->made.size(), (size_t)kNames);
  for (auto& kv : c->made) EXPECT_EQ(kv.second, 1) << kv.first;
}

TEST(PeersConcurrency, OneRecordPerUidAndAddress) {
  Counter* c = new Counter();
  CAPI* e = make_engine(c);
  std::vector<std::vector<PeerEntry*>> seen(kThreads, std::vector<PeerEntry*>(kNames));
  race([&](int t) {
    for (int i = 0; i < kNames; i++) {
      int k = (i + t * 5) % kNames;
      std::string name = "u" + std::to_string(k);
      seen[t][k] = peer_get_or_create(e, (uint32_t)(1000 + k), name.c_str(), (int32_t)name.size());
    }
  });
  for (int k = 0; k < kNames; k++) {
    ASSERT_NE(seen[0][k], nullptr);
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
    EXPECT_EQ(peer_uid(seen[0][k]), (uint32_t)(1000 + k));
    // The uid table must lead to the same record as the address lookup.
    EXPECT_EQ(e->peers_by_uid.get(1000 + k), seen[0][k]);
  }
  EXPECT_EQ(e->peers_by_address.count(), (uint32_t)kNames);
  EXPECT_EQ(e->peers_by_uid.count(), (uint32_t)kNames);
}

TEST(PeersConcurrency, OneRecordPerGroup) {
  Counter* c = new Counter();
  CAPI* e = make_engine(c);
  std::vector<std::vector<GroupEntry*>> seen(kThreads, std::vector<GroupEntry*>(kNames));
  race([&](int t) {
    for (int i = 0; i < kNames; i++) {
      int k = (i + t * 3) % kNames;
      seen[t][k] = group_get_or_create(e, (uint32_t)(500 + k), 1);
    }
  });
  for (int k = 0; k < kNames; k++) {
    ASSERT_NE(seen[0][k], nullptr);
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
  }
  EXPECT_EQ(c->groups.size(), (size_t)kNames);
  for (auto& kv : c->groups) EXPECT_EQ(kv.second, 1) << kv.first;
}

}  // namespace
