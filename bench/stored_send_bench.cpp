// The send call of the storage-backed engine on the application's thread,
// where it holds the account and the store for its whole length:
//   BM_StoredSendUndeliverable  a message without a row and with expiry 0,
//                               sent before any login: the engine reports
//                               it undeliverable (132) on the same thread,
//                               through the store's status path (a row
//                               look-up), and nothing is written; the
//                               shortest send that crosses both holds
// Sends per second are the items_per_second counter.
//
//   build-release/stored_send_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_folder.h"
#include "engine/capi.h"
#include "engine/quiet_listener.h"
#include "kestro/engine_entry.h"
#include "store/dbapp.h"
#include "support/test_token.h"

namespace {

constexpr int kSends = 1000;

DBApp* send_app() {
  static DBApp* app = nullptr;
  if (app) return app;
  std::string dir = bench_folder("stored-send-bench");
  IKestro* api = query_kestro(dir.c_str(), 0);
  app = static_cast<DBApp*>(static_cast<CAPI*>(api));
  Blob root = {0, (uint32_t)dir.size(), (uint8_t*)dir.data()};
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1001;
  spec.tid = 5001001;
  TestToken token;
  if (app->set_path(&root, nullptr, 0) != 0 || test_token_mint(&spec, &token) != 0 ||
      app->set_credentials(token.text) != 0 || app->open_database("m.db") != 0)
    abort();
  static QuietListener listener;  // told every status, does nothing
  app->add_listener(0, &listener, 1);
  return app;
}

void BM_StoredSendUndeliverable(benchmark::State& state) {
  DBApp* app = send_app();
  static uint32_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < kSends; i++) {
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = id++;
      p.flags = 0xC;  // sent without a row
      p.expiry = 0;
      if (app->message(&p, "peer", "x", 1) != 0) {
        state.SkipWithError("send refused");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(BM_StoredSendUndeliverable)->Unit(benchmark::kMillisecond);

}  // namespace
