// Read marking as a conversation grows: each "read" of an own message
// (updateMessageStatus with status read, as a peer's report or receipt runs
// it) marks the conversation's earlier sent and delivered rows read. The
// conversation holds `earlier` own rows that are read already, then a block
// of 100 delivered ones, read one per iteration in order, each in its own
// commit; a block read through is set back to delivered outside the timing,
// so every timed read has `earlier` to `earlier` + 100 rows before it.
//   BM_ReadMark/<earlier>/0   a one-to-one conversation
//   BM_ReadMark/<earlier>/1   a group's own messages
// The time per iteration is the cost of one read; it stays the same from
// 1,000 to 30,000 earlier rows when a read visits only the rows it may still
// mark.
//
//   build-rel/read_mark_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_folder.h"
#include "engine/records.h"
#include "store/message_status.h"
#include "store/message_store.h"

namespace {

constexpr int kBlock = 100;  // delivered rows read in order before they are set back
constexpr uint32_t kGroup = 9;
constexpr uint64_t kStart = 1700000000000ull;
const char kBody[] = "a sent text of the size of a short chat message, about eighty bytes long.........";

std::string folder() {
  static const std::string dir = bench_folder("read-mark-bench");
  return dir;
}

// A store of one conversation: earlier read rows (ids 1 on), then the
// block's delivered rows (ids earlier + 1 on), 10 ms apart.
MessageStore* conversation(int earlier, bool group) {
  char name[64];
  snprintf(name, sizeof name, "/mark-%d-%d.db", earlier, group ? 1 : 0);
  const std::string path = folder() + name;
  remove(path.c_str());
  MessageStore* s = message_store_new(nullptr, path.c_str());
  if (!isOpen(s)) abort();
  sqlite3_exec(s->db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(s->db,
                         "insert into messages (mid, gid, channel, type, ts, status, expiry, flag, sender, message) "
                         "values (?, ?, 0, 0, ?, ?, 0, 0, ?, ?)",
                         -1, &st, nullptr) != SQLITE_OK)
    abort();
  for (int i = 1; i <= earlier + kBlock; i++) {
    char mid[24];
    snprintf(mid, sizeof mid, "%d", i);
    sqlite3_bind_text(st, 1, mid, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, group ? (int)kGroup : 0);
    sqlite3_bind_int64(st, 3, (sqlite3_int64)(kStart + (uint64_t)i * 10));
    sqlite3_bind_int(st, 4, i <= earlier ? MSG_STATUS_READ : MSG_STATUS_DELIVERED);
    sqlite3_bind_text(st, 5, group ? "" : "peer0", -1, SQLITE_STATIC);
    sqlite3_bind_blob(st, 6, kBody, (int)sizeof kBody - 1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr);
  return s;
}

void BM_ReadMark(benchmark::State& state) {
  const int earlier = (int)state.range(0);
  const bool group = state.range(1) != 0;
  MessageStore* s = conversation(earlier, group);
  char reset[128];
  snprintf(reset, sizeof reset, "update messages set status=%d where cast(mid as integer) > %d", MSG_STATUS_DELIVERED,
           earlier);
  int next = 0;
  int64_t marked = 0;
  for (auto _ : state) {
    if (next == kBlock) {
      state.PauseTiming();
      sqlite3_exec(s->db, reset, nullptr, nullptr, nullptr);
      next = 0;
      state.ResumeTiming();
    }
    const uint64_t id = (uint64_t)(earlier + 1 + next++);
    const int r = updateMessageStatus(s, id, MSG_STATUS_READ, group ? "" : "peer0", group ? kGroup : 0,
                                      kStart + id * 10 + 5);
    if (r != 1) state.SkipWithError("a read marked other than its one row");
    marked += r;
  }
  state.SetItemsProcessed(marked);
  message_store_close(s);
}

BENCHMARK(BM_ReadMark)->Args({1000, 0})->Args({30000, 0})->Args({1000, 1})->Args({30000, 1});

}  // namespace
