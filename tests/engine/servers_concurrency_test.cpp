// The host cache against session-state saves (also run under
// ThreadSanitizer): the worker resolves the service's name into a cache entry
// and refreshes entries while application threads save the session state,
// which writes every entry's name and addresses. Names resolve through the
// cache's resolver seam to loopback addresses. Every stored blob loads, and
// its entry of the service holds an address the resolver gave.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "recording_store.h"
#include "runtime/socket.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

CAPI* g_engines[4];  // engines stay reachable for the leak checker

const char kServiceName[] = "service.kestro.test";
const char* const kLoopback[] = {"127.0.0.1", "127.0.0.2"};

std::atomic<int> g_answers{0};
std::atomic<int> g_spread{1};  // how many of kLoopback the answers cycle through

// Names under kestro.test resolve to loopback addresses (in turn, over the
// first g_spread of them); address texts to themselves; nothing else.
int loopback_resolver(const char* name, const addrinfo* hints, addrinfo** out) {
  const char* answer = name;
  if (ip_text_family(name) == 0) {
    size_t n = strlen(name), tail = strlen(".kestro.test");
    if (n <= tail || strcmp(name + n - tail, ".kestro.test") != 0) return EAI_NONAME;
    answer = kLoopback[g_answers.fetch_add(1) % g_spread.load()];
  }
  addrinfo h = *hints;
  h.ai_flags |= AI_NUMERICHOST;
  return getaddrinfo(answer, nullptr, &h, out);
}

struct ResolverScope {
  explicit ResolverScope(int spread) {
    g_spread = spread;
    hostcache_set_resolver(loopback_resolver);
  }
  ~ResolverScope() { hostcache_set_resolver(nullptr); }
};

// Loads every blob into a fresh engine; the number whose cache holds the
// service's name, each of its addresses one of kLoopback (-1: a blob that
// does not load, or another address).
int blobs_with_service_entry(RecordingStore* store, CAPI* reader) {
  int with_entry = 0;
  std::lock_guard<std::mutex> g(store->mu);
  for (const std::string& blob : store->blobs) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(blob.size()));
    if (!copy) return -1;
    memcpy(copy, blob.data(), blob.size());
    if (load_settings(reader, copy, (uint32_t)blob.size()) != 0) {
      free(copy);
      return -1;
    }
    for (const HostEntry& h : reader->servers.entries) {
      if (!h.name || strcmp(h.name, kServiceName) != 0) continue;
      if (h.count == 0) return -1;
      for (uint32_t a = 0; a < h.count; a++)
        if (strcmp(h.addresses[a].text, kLoopback[0]) != 0 && strcmp(h.addresses[a].text, kLoopback[1]) != 0) return -1;
      with_entry++;
    }
  }
  return with_entry;
}

// The worker looks the service's name up and logs in again and again (the
// service drops the connection after each login) while an application
// thread changes an option, which saves the session state.
TEST(HostCacheConcurrency, WorkerLooksUpTheServiceWhileSavesRun) {
  ResolverScope resolver(1);
  TestServiceConfig config;
  config.cert_host = kServiceName;
  TestService service;
  ASSERT_EQ(0, test_service_start(&service, &config));
  TestToken token{};
  ASSERT_EQ(0, test_service_add_user(&service, 1001, "alice", &token));

  QuietListener listener;
  RecordingStore store;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engines[0] = e;
  ASSERT_NE(nullptr, e);
  session_set_store(e, &store);
  uint16_t port = service.port;
  ASSERT_EQ(0, loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &token));
  e->set_server_host(kServiceName);  // the service by its name, which only the resolver knows
  e->set_database_open(1);
  ASSERT_EQ(0, e->open_database(nullptr));  // the session state, and the host cache over its entries

  ClockRunner clock;  // the waits between logins pass at once
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; !done; i++) e->set_options(0x100, i & 1);
  });
  ASSERT_EQ(0, e->start());
  constexpr uint64_t kLogins = 4;
  for (uint64_t n = 1; n <= kLogins; n++) {
    ASSERT_EQ(1, test_service_wait(
                     &service, [n](const TsState& s) { return s.stats.logins_ok >= n; }, 20000))
        << "login " << n;
    ASSERT_EQ(1, test_service_wait(
                     &service, [](const TsState& s) { return s.online.size() > 0; }, 20000));
    test_service_close(&service, 1001);
  }
  done = true;
  saver.join();
  e->stop();
  e->join();
  test_service_stop(&service);
  session_set_store(e, nullptr);

  // The logins went to the service's name, which only the resolver knows,
  // with its certificate checked against that name.
  EXPECT_GE(g_answers.load(), 1);
  CAPI* reader = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engines[1] = reader;
  ASSERT_NE(nullptr, reader);
  EXPECT_GT(blobs_with_service_entry(&store, reader), 0);
}

// A thread in the worker's place refreshes the cache's entries (each refresh
// gives other addresses) and fills it with new names, so that entries are
// rebuilt and taken over, while the application thread saves.
TEST(HostCacheConcurrency, RefreshesAndNewEntriesWhileSavesRun) {
  ResolverScope resolver(2);
  RecordingStore store;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engines[2] = e;
  ASSERT_NE(nullptr, e);
  session_set_store(e, &store);
  ASSERT_EQ(0, load_session_state(e));
  HostCache* cache = &e->servers.cache;
  ASSERT_NE(nullptr, hostcache_lookup(cache, kServiceName));

  // The worker goes on until the saves have overlapped it: on a busy
  // machine its 200 rounds could otherwise end before the first save.
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread worker([&] {
    for (int i = 0; i < 200 || saves.load() < 20; i++) {
      hostcache_refresh_stale(cache, UINT32_MAX, 0);
      std::string other = "host" + std::to_string(i % 12) + ".kestro.test";
      hostcache_lookup(cache, other.c_str());
      hostcache_lookup(cache, kServiceName);  // kept among the most recently used
    }
    done = true;
  });
  while (!done) {
    EXPECT_GE(save_settings(e), 0);
    saves++;
  }
  worker.join();
  session_set_store(e, nullptr);

  CAPI* reader = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engines[3] = reader;
  ASSERT_NE(nullptr, reader);
  EXPECT_GT(blobs_with_service_entry(&store, reader), 0);
}

}  // namespace
