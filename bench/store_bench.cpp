// The store's write path beside raw SQLite, in one run, on files of one
// folder with the same schema, WAL and synchronous setting:
//   BM_StoreReceivedBatch  a received batch of 1,000 messages handed to
//                          DBApp::on_message between batch_begin and
//                          batch_end, as the engine's receive path does,
//                          until committed
//   BM_RawInsertBatch      the same rows inserted by one prepared statement
//                          in one transaction
//   BM_StoreIdOps          the operations on one stored row by its id, as a
//                          sent message meets them (status sent, delivered,
//                          a flag set and cleared, its row read), over 1,000
//                          rows of received-size ids in one transaction
// The 20 senders are contacts; an application listener that does nothing
// is told every message, so the store's record of what it told is written
// and walked as in use. Rows per second are the items_per_second
// counters; the store's ratio is
// its rate over the raw rate (target at least 0.85).
//
//   build-release/store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_folder.h"
#include "engine/capi.h"
#include "engine/quiet_listener.h"
#include "kestro/engine_entry.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kPeers = 20;
const char kBody[] = "a received text of the size of a short chat message, about eighty bytes long...";

std::string folder() {
  static const std::string dir = bench_folder("store-bench");
  return dir;
}

DBApp* store_app() {
  static DBApp* app = nullptr;
  if (app) return app;
  std::string dir = folder() + "/app";
  mkdir(dir.c_str(), 0700);
  IKestro* api = query_kestro(dir.c_str(), 0);
  app = static_cast<DBApp*>(static_cast<CAPI*>(api));
  Blob root = {0, (uint32_t)dir.size(), (uint8_t*)dir.data()};
  if (app->set_path(&root, nullptr, 0) != 0 || app->open_database("m.db") != 0) abort();
  static QuietListener listener;  // told every message, does nothing
  app->add_listener(0, &listener, 1);
  // The senders are contacts (their checks are read once, then trusted).
  MessageStore* held = store_hold(app);
  for (int i = 0; i < kPeers; i++) {
    char sql[160];
    snprintf(sql, sizeof sql, "insert into contacts (uid, gid, address, flag) values (%d, 0, 'peer%d', 0)", 5000 + i,
             i);
    executeSQL(held, sql);
    snprintf(sql, sizeof sql, "insert into synced (address, f) values ('peer%d', 0)", i);
    executeSQL(held, sql);
  }
  store_let_go(app, held);
  return app;
}

// A received message as the receive path hands it on: status 18, a 64-bit
// id (the sender's 32-bit id widened with its uid).
MessageParams received(uint64_t n) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  const uint32_t uid = 5000 + (uint32_t)(n % kPeers);
  p.id = ((uint64_t)uid << 32) | (n & 0xffffffffu);
  p.uid = uid;
  p.status = MSG_STATUS_RECEIVED;
  p.expiry = 86400;
  p.when = 1765000000000ull + n;
  return p;
}

void BM_StoreReceivedBatch(benchmark::State& state) {
  DBApp* app = store_app();
  static uint64_t next = 1;
  char peers[kPeers][16];
  for (int i = 0; i < kPeers; i++) snprintf(peers[i], sizeof peers[i], "peer%d", i);
  for (auto _ : state) {
    app->batch_begin();
    for (int i = 0; i < kBatch; i++, next++) {
      MessageParams p = received(next);
      app->on_message(&p, peers[next % kPeers], kBody, (int32_t)sizeof kBody - 1);
    }
    if (app->batch_end() != 0) state.SkipWithError("batch not stored");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  MessageStore* held = store_hold(app);
  state.counters["rows"] = (double)getIntValue(held, "select count(*) from messages", 0, -1);
  store_let_go(app, held);
}

void BM_RawInsertBatch(benchmark::State& state) {
  // The same schema (made by the store), folder, WAL and synchronous.
  static MessageStore* made = message_store_new(nullptr, (folder() + "/raw.db").c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2((folder() + "/raw.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=" STORE_SYNCHRONOUS, nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "insert into messages (" MESSAGE_ROW_COLUMNS
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                         "?19, ?20, ?21)",
                         -1, &st, nullptr) != SQLITE_OK)
    abort();
  static uint64_t next = 1;
  char peers[kPeers][16];
  for (int i = 0; i < kPeers; i++) snprintf(peers[i], sizeof peers[i], "peer%d", i);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kBatch; i++, next++) {
      MessageParams p = received(next);
      char mid[24];
      snprintf(mid, sizeof mid, "%llu", (unsigned long long)p.id);
      sqlite3_bind_text(st, 1, mid, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, 0);
      sqlite3_bind_int(st, 3, 0);
      sqlite3_bind_int(st, 4, 0);
      sqlite3_bind_int64(st, 5, (sqlite3_int64)p.when);
      sqlite3_bind_int(st, 6, p.status);
      sqlite3_bind_int(st, 7, p.expiry);
      sqlite3_bind_int64(st, 8, 0);
      sqlite3_bind_int64(st, 9, 0);
      sqlite3_bind_text(st, 10, peers[next % kPeers], -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 11, kBody, (int)sizeof kBody - 1, SQLITE_STATIC);
      for (int c = 14; c <= 21; c++) sqlite3_bind_int64(st, c, 0);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(st);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  sqlite3_finalize(st);
  sqlite3_close(db);
  (void)made;
}

void BM_StoreIdOps(benchmark::State& state) {
  static MessageStore* store = message_store_new(nullptr, (folder() + "/ids.db").c_str());
  static const uint64_t first = ((uint64_t)0x7fff0000u << 32) | 1;
  static bool made = false;
  if (!made) {
    for (int i = 0; i < kBatch; i++) {
      MessageParams p = received(i);
      p.id = first + (uint64_t)i;
      p.status = MSG_STATUS_PENDING;
      saveMessage(store, &p, "peer0", kBody, (int32_t)sizeof kBody - 1);
    }
    made = true;
  }
  for (auto _ : state) {
    store_batch_begin(store);
    for (int i = 0; i < kBatch; i++) {
      const uint64_t id = first + (uint64_t)i;
      updateMessageStatus(store, id, MSG_STATUS_SENT, "peer0", 0, 0);
      updateMessageStatus(store, id, MSG_STATUS_DELIVERED, "peer0", 0, 0);
      setMessageFlags(store, id, MSG_FLAG_HELD, 0);
      setMessageFlags(store, id, 0, MSG_FLAG_HELD);
      MessageParams p;
      Blob data;
      if (readMessage(store, id, &p, nullptr, &data) != 0) state.SkipWithError("row not found");
      read_message_release(&p, nullptr, &data);
    }
    if (store_batch_commit(store) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_StoreReceivedBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreIdOps)->Unit(benchmark::kMillisecond);

}  // namespace
