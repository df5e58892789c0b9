// Batched upserts of table synced.
#include "store/synced_store.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/message_store.h"

namespace {

const char kUpsertHead[] = "insert or replace into synced (address, f, u) values ";

// One statement being built: its text, the addresses bound to it, and the
// budget its items and addresses may take.
struct UpsertBatch {
  char* sql;
  int32_t size;    // bytes at sql
  int32_t len;     // text written
  int32_t budget;  // statement and address bytes one batch may take
  int32_t used;    // of the budget
  const Blob** bound;
  int32_t count;      // addresses bound
  int32_t max_bound;  // the connection's parameter limit
  char clause[160];   // the conflict clause
};

int32_t buffer_budget(const Blob* addresses, int32_t count) {
  int64_t size = ((int64_t)count + 32) * 16;
  for (int32_t i = 0; i < count; i++) size += addresses[i].len;
  return size > SYNCED_BATCH_MAX ? SYNCED_BATCH_MAX : (int32_t)size;
}

// Allocates the text buffer (one item per address at most, and the head and
// clause) and the bound list, trying half the budget when the first attempt
// fails. 0 or -1.
int batch_alloc(UpsertBatch* b, const Blob* addresses, int32_t count, int32_t max_bound) {
  int32_t budget = buffer_budget(addresses, count);
  int32_t items = count < max_bound ? count : max_bound;
  for (int attempt = 0; attempt < 2; attempt++, budget /= 2) {
    int32_t per_batch = items < budget / 4 ? items : budget / 4;  // an item takes 4 bytes or more
    if (per_batch < 1) per_batch = 1;
    b->size = (int32_t)sizeof kUpsertHead + per_batch * 40 + (int32_t)sizeof b->clause;
    b->sql = static_cast<char*>(malloc((size_t)b->size));
    b->bound = static_cast<const Blob**>(malloc(sizeof(Blob*) * (size_t)per_batch));
    if (b->sql && b->bound) {
      b->budget = budget;
      b->max_bound = per_batch;
      return 0;
    }
    free(b->sql);
    free(b->bound);
  }
  return -1;
}

void batch_start(UpsertBatch* b) {
  memcpy(b->sql, kUpsertHead, sizeof kUpsertHead);
  b->len = (int32_t)sizeof kUpsertHead - 1;
  b->used = b->len + (int32_t)strlen(b->clause);
  b->count = 0;
}

// Runs the batch's statement: 0, or -1 when it failed (logged).
int batch_run(MessageStore* store, UpsertBatch* b) {
  if (b->count == 0) return 0;
  b->len--;  // the last item's comma
  snprintf(b->sql + b->len, (size_t)(b->size - b->len), "%s", b->clause);
  Blob* texts = static_cast<Blob*>(malloc(sizeof(Blob) * (size_t)b->count));
  int result = -1;
  if (texts) {
    for (int32_t i = 0; i < b->count; i++) texts[i] = *b->bound[i];
    result = execute_bound(store, b->sql, texts, b->count) < 0 ? -1 : 0;
    free(texts);
  }
  batch_start(b);
  return result;
}

}  // namespace

int addContactsToSync(MessageStore* store, const Blob* addresses, int32_t count, uint64_t value, uint32_t mask,
                      int32_t changed, int32_t u) {
  if (!isOpen(store) || !addresses || count <= 0) return isOpen(store) ? 0 : -1;
  UpsertBatch b = {};
  if (changed)
    snprintf(b.clause, sizeof b.clause,
             " on conflict do update set id=excluded.rowid, f=((excluded.f&%u) | (f&~%u)), u=%d", mask, mask, u);
  else
    snprintf(b.clause, sizeof b.clause,
             " on conflict do update set id=iif(f=excluded.f, id, excluded.rowid), f=((excluded.f&%u) | (f&~%u)), u=%d",
             mask, mask, u);
  int32_t max_bound = sqlite3_limit(store->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (batch_alloc(&b, addresses, count, max_bound > 0 ? max_bound : 1) != 0) return -1;
  store_note_change(store);
  batch_start(&b);
  int result = 0;
  char item[48];
  for (int32_t i = 0; i < count; i++) {
    if (addresses[i].len == 0 || !addresses[i].data) continue;
    int n = snprintf(item, sizeof item, "(?,%" PRIu64 ", %d),", value, u);
    int64_t cost = (int64_t)n + 2 + addresses[i].len;  // as if the address were written in, quoted
    if (b.count > 0 && (b.count == b.max_bound || b.used + cost > b.budget)) {
      if (batch_run(store, &b) != 0) result = -1;
    }
    memcpy(b.sql + b.len, item, (size_t)n + 1);
    b.len += n;
    b.used += (int32_t)(cost > b.budget ? b.budget : cost);
    b.bound[b.count++] = &addresses[i];
  }
  if (batch_run(store, &b) != 0) result = -1;
  free(b.sql);
  free(b.bound);
  return result;
}

int64_t getSyncedFlags(MessageStore* store, const char* address) {
  if (!address) return -1;
  Blob bound = {0, (uint32_t)strlen(address), (uint8_t*)address};
  return get_int64_bound(store, "select f from synced where address=?", &bound, 1, 0, -1);
}
