// The store's page reads beside raw SQLite, in one run, on one file:
//   BM_StorePages     50-row pages through a 100,000-row conversation
//                     (readMessages, as read_session_read reads them, to a
//                     listener that takes each row), newest first
//   BM_RawPages       the same SELECT, prepared once, stepped with its
//                     cursor bound, each row's columns read
//   BM_StoreSummary   the summary over 1,000 conversations (a summary
//                     session's read of every row)
//   BM_RawSummary     the same SELECT stepped raw
// Rows per second are the items_per_second counters; the store's ratio is
// its rate over the raw one (target at least 0.8). The conversation's rows
// arrive unread; a session's first read of them marks them read (a write
// per page that the raw SELECT has no part in), so BM_StorePages reads the
// conversation through once before it is timed: every repetition then reads
// read rows, as every later visit to the conversation does.
//
//   build-release/store_read_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_folder.h"
#include "engine/quiet_listener.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/message_store.h"
#include "store/read_session.h"

namespace {

constexpr int kConversationRows = 100000;
constexpr int kConversations = 1000;
constexpr int kRowsEach = 5;  // rows of each of the other conversations
constexpr int kPage = 50;
const char kBody[] = "a stored text of the size of a short chat message, about eighty bytes long.......";

class Rows : public QuietListener {
 public:
  int32_t on_message(MessageParams*, const char*, const void*, int32_t len) override {
    bytes += (uint64_t)len;
    count++;
    return 0;
  }
  uint64_t bytes = 0;
  int64_t count = 0;  // rows taken
};

MessageStore* store() {
  static MessageStore* s = nullptr;
  if (s) return s;
  s = message_store_new(nullptr, (bench_folder("read-bench") + "/read.db").c_str());
  if (!isOpen(s)) abort();
  sqlite3_exec(s->db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s->db,
                     "insert into messages (mid, gid, channel, type, ts, status, expiry, flag, sender, message) "
                     "values (?, 0, 0, 0, ?, 18, 0, 0, ?, ?)",
                     -1, &st, nullptr);
  uint64_t mid = 1;
  auto row = [&](const char* sender, uint64_t ts) {
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, mid++);
    sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, (sqlite3_int64)ts);
    sqlite3_bind_text(st, 3, sender, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, kBody, (int)sizeof kBody - 1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  for (int i = 0; i < kConversationRows; i++) row("peer0", 1700000000000ull + (uint64_t)i * 10);
  for (int c = 1; c < kConversations; c++) {
    char sender[16];
    snprintf(sender, sizeof sender, "peer%d", c);
    for (int i = 0; i < kRowsEach; i++) row(sender, 1700000000000ull + (uint64_t)c * 100 + (uint64_t)i);
  }
  sqlite3_finalize(st);
  sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr);
  return s;
}

// Reads every column of the row as the row reader would hand it on.
uint64_t take_row(sqlite3_stmt* st) {
  uint64_t sum = 0;
  const int columns = sqlite3_column_count(st);
  for (int c = 0; c < columns; c++) {
    if (sqlite3_column_type(st, c) == SQLITE_INTEGER) sum += (uint64_t)sqlite3_column_int64(st, c);
    else sum += (uint64_t)sqlite3_column_bytes(st, c) + (sqlite3_column_blob(st, c) ? 1 : 0);
  }
  return sum;
}

void BM_StorePages(benchmark::State& state) {
  MessageStore* s = store();
  Rows rows;
  ReadSessionInfo session;
  memset(&session, 0, sizeof session);
  session.address = const_cast<char*>("peer0");
  static bool seen = false;  // the first visit, once per process
  if (!seen) {
    seen = true;
    while (readMessages(s, &session, kPage, &rows) == kPage) {
    }
    session.cursor_ms = 0;
  }
  int64_t read = 0;
  for (auto _ : state) {
    int n = readMessages(s, &session, kPage, &rows);
    if (n < 0) state.SkipWithError("read failed");
    read += n;
    if (n < kPage) session.cursor_ms = 0;  // from the newest again
  }
  state.SetItemsProcessed(read);
}

void BM_RawPages(benchmark::State& state) {
  MessageStore* s = store();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(s->db,
                         "select " MESSAGE_ROW_COLUMNS " from messages where channel <= 63 and status!=39 and gid=0 "
                         "and ts < ? and sender=? order by ts DESC limit 50",
                         -1, &st, nullptr) != SQLITE_OK)
    abort();
  uint64_t cursor = UINT64_MAX >> 1;
  int64_t read = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, (sqlite3_int64)cursor);
    sqlite3_bind_text(st, 2, "peer0", -1, SQLITE_STATIC);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += take_row(st);
      cursor = (uint64_t)sqlite3_column_int64(st, 4);
      n++;
    }
    sqlite3_reset(st);
    read += n;
    if (n < kPage) cursor = UINT64_MAX >> 1;
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(st);
  state.SetItemsProcessed(read);
}

void BM_StoreSummary(benchmark::State& state) {
  MessageStore* s = store();
  Rows rows;
  ReadSessionInfo session;
  memset(&session, 0, sizeof session);
  session.flags = RS_SUMMARY;
  for (auto _ : state) {
    const int64_t before = rows.count;
    session.cursor_ms = 0;  // from now, as a new summary session reads
    if (readMessages(s, &session, 0, &rows) < 0) state.SkipWithError("read failed");
    if (rows.count - before != kConversations) state.SkipWithError("not one row per conversation");
  }
  state.SetItemsProcessed(rows.count);
}

void BM_RawSummary(benchmark::State& state) {
  MessageStore* s = store();
  char sql[1024];
  snprintf(sql, sizeof sql,
           "select mid, gid, iif(a.gid>0, (select count(1) from messages b where b.gid=a.gid and +b.status=18), "
           "(select count(1) from messages b where b.sender=a.sender and +b.gid=0 and +b.status=18)), type, ts, "
           "status, expiry, flag, refid, sender, message, thumbnail, filepath, 0, 0, "
           "tid, 0, 0, 0, 0, 0 from (select *, row_number() over (partition by gid, iif(gid=0, sender, '') order "
           "by ts desc, rowid desc) as rn from messages where channel <= 63 and ts < %" PRIu64
           " and (gid>0 or (status != 22 and status != 23 and status != 35))) a where a.rn=1 order by ts desc",
           UINT64_MAX >> 1);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) abort();
  int64_t read = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += take_row(st);
      read++;
    }
    sqlite3_reset(st);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(st);
  state.SetItemsProcessed(read);
}

BENCHMARK(BM_StorePages);
BENCHMARK(BM_RawPages);
BENCHMARK(BM_StoreSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSummary)->Unit(benchmark::kMillisecond);

}  // namespace
