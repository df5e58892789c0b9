// What a sender's store writes for each message it sends: the row saved
// waiting, then "sent" and "delivered" as the server and the peer report
// them, each in its own commit, and for every tenth message a "read" (which
// marks the conversation's earlier rows read), as a storage-backed engine
// meets them one by one. 2,000 messages go before the 10,000 measured, so
// the measured ones meet a conversation with a history.
//   pages_per_message    pages the store's connection wrote to its log
//   pages_saved, pages_sent, pages_delivered, pages_read
//                        the same for each step (the read's per message)
//   bytes_per_message    bytes the process handed to write calls (the log,
//                        and the database at the log's checkpoints), from
//                        /proc/self/io where there is one
//   writes_per_message   write calls of the process
// Each counter counts work, not time: it is the same on a busy machine as
// on a quiet one, and two builds compare by it side by side.
//
//   build-release/sender_writes_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_folder.h"
#include "engine/records.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"

namespace {

constexpr int kEarlier = 2000;
constexpr int kMeasured = 10000;
constexpr int kReadEvery = 10;
constexpr uint64_t kStart = 1700000000000ull;
const char kBody[] = "a sent text of the size of a short chat message, about eighty bytes long.........";

enum Step { STEP_SAVED, STEP_SENT, STEP_DELIVERED, STEP_READ, STEPS };
const char* const kStepCounter[STEPS] = {"pages_saved", "pages_sent", "pages_delivered", "pages_read"};

std::string folder() {
  static const std::string dir = bench_folder("sender-writes-bench");
  return dir;
}

// The process's write figures ("wchar", "syscw"); false where /proc has none.
bool io_counts(int64_t* bytes, int64_t* calls) {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return false;
  char line[128];
  int found = 0;
  while (fgets(line, sizeof line, f)) {
    long long v = 0;
    if (sscanf(line, "wchar: %lld", &v) == 1) *bytes = v, found++;
    if (sscanf(line, "syscw: %lld", &v) == 1) *calls = v, found++;
  }
  fclose(f);
  return found == 2;
}

// Pages the connection wrote to its log since the last call.
int64_t log_pages(MessageStore* s) {
  int now = 0, high = 0;
  sqlite3_db_status(s->db, SQLITE_DBSTATUS_CACHE_WRITE, &now, &high, 1);
  return now;
}

// Sends message n of the conversation (saved, sent, delivered, and read
// when n is a tenth), adding each step's pages to pages.
bool send_one(MessageStore* s, uint64_t n, int64_t* pages) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = n;
  p.when = kStart + n * 1000;
  p.status = MSG_STATUS_PENDING;
  log_pages(s);
  if (saveMessage(s, &p, "peer0", kBody, (int32_t)sizeof kBody - 1) < 0) return false;
  pages[STEP_SAVED] += log_pages(s);
  if (updateMessageStatus(s, n, MSG_STATUS_SENT, "peer0", 0, p.when + 100) < 0) return false;
  pages[STEP_SENT] += log_pages(s);
  if (updateMessageStatus(s, n, MSG_STATUS_DELIVERED, "peer0", 0, p.when + 200) < 0) return false;
  pages[STEP_DELIVERED] += log_pages(s);
  if (n % kReadEvery == 0 && updateMessageStatus(s, n, MSG_STATUS_READ, "peer0", 0, p.when + 300) < 0) return false;
  pages[STEP_READ] += log_pages(s);
  return true;
}

void BM_SenderWrites(benchmark::State& state) {
  const std::string path = folder() + "/sender.db";
  remove(path.c_str());
  MessageStore* s = message_store_new(nullptr, path.c_str());
  if (!isOpen(s)) {
    state.SkipWithError("the store did not open");
    return;
  }
  int64_t pages[STEPS] = {0, 0, 0, 0};
  uint64_t n = 1;
  for (; n <= (uint64_t)kEarlier; n++)
    if (!send_one(s, n, pages)) state.SkipWithError("a send of the history failed");
  memset(pages, 0, sizeof pages);
  int64_t bytes0 = 0, calls0 = 0, bytes1 = 0, calls1 = 0;
  const bool io = io_counts(&bytes0, &calls0);
  int64_t sent = 0;
  for (auto _ : state) {
    if (!send_one(s, n++, pages)) state.SkipWithError("a send failed");
    sent++;
  }
  const double per = sent ? (double)sent : 1.0;
  if (io && io_counts(&bytes1, &calls1)) {
    state.counters["bytes_per_message"] = (double)(bytes1 - bytes0) / per;
    state.counters["writes_per_message"] = (double)(calls1 - calls0) / per;
  }
  int64_t total = 0;
  for (int i = 0; i < STEPS; i++) {
    state.counters[kStepCounter[i]] = (double)pages[i] / per;
    total += pages[i];
  }
  state.counters["pages_per_message"] = (double)total / per;
  state.SetItemsProcessed(sent);
  message_store_close(s);
  remove(path.c_str());
}

BENCHMARK(BM_SenderWrites)->Iterations(kMeasured)->Unit(benchmark::kMicrosecond);

}  // namespace
