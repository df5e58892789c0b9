// Table synced: batched upserts, the flags a contact-sync reply brings, the
// request encoding and the look-ups.
#include "store/synced_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/profile.h"
#include "runtime/log.h"
#include "runtime/maps.h"
#include "store/bound_sql.h"
#include "store/message_store.h"

namespace {

const char kUpsertHead[] = "insert or replace into synced (address, f, u) values ";
const char kUpsertRow[] = "(?, ?, ?),";
// The row moves behind the service's position always, or only when its
// flags change; the mask picks the bits the new value sets.
const char kClauseChanged[] = " on conflict do update set id=excluded.rowid, f=((excluded.f&?) | (f&~?)), u=?";
const char kClauseKept[] =
    " on conflict do update set id=iif(f=excluded.f, id, excluded.rowid), f=((excluded.f&?) | (f&~?)), u=?";
const char kCheckHead[] = "select address, f from synced where address in (";

// One upsert statement being filled: its text for up to max_rows rows and
// the values bound to it.
struct UpsertBatch {
  char* sql;         // head, rows, clause
  SqlArg* args;      // three per row, then the clause's three
  int32_t max_rows;  // rows one statement takes
  int32_t rows;      // rows filled
  const char* clause;
  SqlArg clause_args[SYNCED_CLAUSE_PARAMS];
};

// The parameters one statement may carry on this connection.
int32_t parameter_limit(MessageStore* store) {
  int32_t limit = sqlite3_limit(store->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  return limit > 0 ? limit : 1;
}

// Rows per statement: within the parameter limit (at least one) and no more
// than there are addresses.
int32_t rows_per_batch(MessageStore* store, int32_t count) {
  int32_t rows = (parameter_limit(store) - (int32_t)SYNCED_CLAUSE_PARAMS) / (int32_t)SYNCED_ROW_PARAMS;
  if (rows < 1) rows = 1;
  return rows < count ? rows : count;
}

size_t upsert_text_size(int32_t rows, const char* clause) {
  return sizeof kUpsertHead + (size_t)rows * (sizeof kUpsertRow - 1) + strlen(clause) + 1;
}

// The statement's text and value list, trying half the rows when the first
// attempt fails. 0 or -1.
int batch_alloc(UpsertBatch* b, int32_t rows) {
  for (int attempt = 0; attempt < 2 && rows > 0; attempt++, rows /= 2) {
    b->sql = static_cast<char*>(malloc(upsert_text_size(rows, b->clause)));
    b->args = static_cast<SqlArg*>(malloc(sizeof(SqlArg) * ((size_t)rows * SYNCED_ROW_PARAMS + SYNCED_CLAUSE_PARAMS)));
    if (b->sql && b->args) {
      b->max_rows = rows;
      return 0;
    }
    free(b->sql);
    free(b->args);
  }
  b->sql = nullptr;
  b->args = nullptr;
  return -1;
}

// The text of a statement of rows rows.
void batch_text(UpsertBatch* b, int32_t rows) {
  char* p = b->sql;
  memcpy(p, kUpsertHead, sizeof kUpsertHead - 1);
  p += sizeof kUpsertHead - 1;
  for (int32_t i = 0; i < rows; i++, p += sizeof kUpsertRow - 1) memcpy(p, kUpsertRow, sizeof kUpsertRow - 1);
  p--;  // the last row's comma
  strcpy(p, b->clause);
}

// Runs the filled rows as one statement: 0, or -1 when it failed (logged).
int batch_run(MessageStore* store, UpsertBatch* b) {
  if (b->rows == 0) return 0;
  batch_text(b, b->rows);
  memcpy(b->args + b->rows * SYNCED_ROW_PARAMS, b->clause_args, sizeof b->clause_args);
  int result = sql_run(store, b->sql, b->args, b->rows * (int32_t)SYNCED_ROW_PARAMS + SYNCED_CLAUSE_PARAMS);
  b->rows = 0;
  return result < 0 ? -1 : 0;
}

// The stored f of address and its mark in *u (-1 without a row).
uint32_t read_stored_flags(MessageStore* store, const Blob* address, int64_t* u) {
  *u = -1;
  SqlArg arg = sql_text_blob(address);
  sqlite3_stmt* st = sql_prepare(store, "select f, u from synced where address=?", &arg, 1, "resetContactToSync");
  int64_t f = -1;
  int changed = 0;
  if (st && store_step(store, st, &changed) == SQLITE_ROW) {
    f = sqlite3_column_int64(st, 0);
    *u = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return (uint32_t)f;
}

// Marks the given address a row names: its type takes the row's flags.
// 0, or -1 when no given address has that text.
int mark_found(StrMap* map, Blob* addresses, int32_t count, const char* text, int32_t len, int64_t f) {
  Blob* found = nullptr;
  if (map) found = static_cast<Blob*>(map->get(text));
  for (int32_t i = 0; !map && i < count && !found; i++) {
    const Blob& a = addresses[i];
    if (a.data && (int32_t)a.len == len && memcmp(a.data, text, (size_t)len) == 0) found = &addresses[i];
  }
  if (!found) return -1;
  found->type = (uint16_t)((f & 0x0fff) | SYNCED_CHECKED);
  return 0;
}

// One look-up statement for addresses first .. first + n - 1 (those with
// text). The rows found, or -1.
int check_batch(MessageStore* store, StrMap* map, Blob* addresses, int32_t count, int32_t first, int32_t n) {
  size_t size = sizeof kCheckHead + (size_t)n * 2 + 2;
  char* sql = static_cast<char*>(malloc(size));
  SqlArg* args = static_cast<SqlArg*>(malloc(sizeof(SqlArg) * (size_t)n));
  int found = -1;
  if (sql && args) {
    int32_t bound = 0;
    size_t len = sizeof kCheckHead - 1;
    memcpy(sql, kCheckHead, len);
    for (int32_t i = first; i < first + n; i++) {
      if (!addresses[i].data || addresses[i].len == 0) continue;
      args[bound++] = sql_text_blob(&addresses[i]);
      sql[len++] = '?';
      sql[len++] = ',';
    }
    sql[len - 1] = ')';
    sql[len] = 0;
    sqlite3_stmt* st = sql_prepare(store, sql, args, bound, "check_synced_contacts");
    found = st ? 0 : -1;
    int changed = 0;
    while (st && store_step(store, st, &changed) == SQLITE_ROW) {
      const char* text = (const char*)sqlite3_column_text(st, 0);
      int32_t text_len = sqlite3_column_bytes(st, 0);
      if (!text || mark_found(map, addresses, count, text, text_len, sqlite3_column_int64(st, 1)) != 0) {
        LOG_EF("check_synced_contacts", "*** BUG *** check_contacts: hash failed: %s\n", text ? text : "");
        break;
      }
      found++;
    }
    sqlite3_finalize(st);
  }
  free(sql);
  free(args);
  return found;
}

// Fills lengths, clears types; the number of addresses with text.
int32_t prepare_checked(Blob* addresses, int32_t count) {
  int32_t with_text = 0;
  for (int32_t i = 0; i < count; i++) {
    Blob& a = addresses[i];
    if (!a.data) continue;
    if (a.len == 0) a.len = (uint32_t)strlen((const char*)a.data);
    if (a.len == 0) continue;
    a.type = 0;
    with_text++;
  }
  return with_text;
}

// The map of NUL-terminated copies of the addresses' texts (kept in *texts,
// freed by the caller). 0, or -1 when out of memory.
int index_addresses(StrMap* map, Blob* addresses, int32_t count, char** texts) {
  size_t size = 0;
  for (int32_t i = 0; i < count; i++) size += addresses[i].data ? addresses[i].len + 1 : 0;
  *texts = static_cast<char*>(malloc(size + 1));
  if (!*texts || map->init() != 0) return -1;
  char* p = *texts;
  for (int32_t i = 0; i < count; i++) {
    if (!addresses[i].data || addresses[i].len == 0) continue;
    memcpy(p, addresses[i].data, addresses[i].len);
    p[addresses[i].len] = 0;
    map->put(p, &addresses[i]);
    p += addresses[i].len + 1;
  }
  return 0;
}

}  // namespace

int addContactsToSync(MessageStore* store, const Blob* addresses, int32_t count, uint64_t value, uint32_t mask,
                      int32_t changed, int32_t u) {
  if (!isOpen(store)) return -1;
  if (!addresses || count <= 0) return 0;
  UpsertBatch b = {};
  b.clause = changed ? kClauseChanged : kClauseKept;
  b.clause_args[0] = sql_int(mask);
  b.clause_args[1] = sql_int(mask);
  b.clause_args[2] = sql_int(u);
  if (batch_alloc(&b, rows_per_batch(store, count)) != 0) return -1;
  store_note_change(store);
  int result = 0;
  for (int32_t i = 0; i < count; i++) {
    if (addresses[i].len == 0 || !addresses[i].data) continue;
    if (b.rows == b.max_rows && batch_run(store, &b) != 0) result = -1;
    SqlArg* row = b.args + b.rows * SYNCED_ROW_PARAMS;
    row[0] = sql_text_blob(&addresses[i]);
    row[1] = sql_int((int64_t)value);
    row[2] = sql_int(u);
    b.rows++;
  }
  if (batch_run(store, &b) != 0) result = -1;
  free(b.sql);
  free(b.args);
  return result;
}

int addContactsToSyncFlags(MessageStore* store, const Blob* addresses, int32_t count, int32_t flag_a, int32_t flag_b,
                           uint32_t version, uint32_t mask, int32_t changed, int32_t u) {
  uint64_t low = flag_b ? (flag_a ? 3 : 2) : (flag_a ? 1 : 0);
  return addContactsToSync(store, addresses, count, low | (uint64_t)version << 16, mask, changed, u);
}

uint32_t resetContactToSync(MessageStore* store, const Blob* address, uint32_t flags, uint32_t version, int32_t resync,
                            uint64_t last_row) {
  int64_t u = -1;
  uint32_t stored = read_stored_flags(store, address, &u);
  uint32_t fresh = version << 16 | flags;
  if (u != 0) {  // no row, or one the application put in
    addContactsToSync(store, address, 1, fresh, 0xffffffffu, 0, 0);
    return flags;
  }
  if (stored == fresh) return fresh & 0xffff;
  if (resync) {
    addContactsToSync(store, address, 1, stored, 0xffffffffu, 1, 0);
    return stored & 0xffff;
  }
  SqlArg args[] = {sql_int(fresh), sql_text_blob(address), sql_int((int64_t)last_row)};
  sql_run(store, "update synced set f=? where address=? and id <= ?", args, 3);
  return fresh & 0xffff;
}

int encodeContactsToSync(MessageStore* store, TlvCursor* enc, uint8_t* buf, uint32_t size, ProfileRecord* rec,
                         uint64_t after_id, int32_t limit) {
  profile_encode_start(enc, buf, size, rec);
  SqlArg args[] = {sql_int((int64_t)after_id), sql_int(limit)};
  sqlite3_stmt* st = sql_prepare(store, "select id, address, f, u from synced where id > ? order by id asc limit ?",
                                 args, 2, "encodeContactsToSync");
  if (!st) LOG_D("encodeContactsToSync", "getContact: failed\n");
  rec->item_count = 0;
  uint32_t first = 0;
  int changed = 0;
  while (st && store_step(store, st, &changed) == SQLITE_ROW) {
    uint32_t flags = (uint32_t)sqlite3_column_int64(st, 2);
    if (sqlite3_column_int64(st, 3) != 0) flags += SYNCED_MARK_REPORT;
    if (rec->item_count == 0) {
      first = flags;
      rec->value16 = flags & 0xffff;
      rec->value13 = (int32_t)(flags >> 16);
    } else if (flags != first) {
      break;
    }
    Blob item = {0, (uint32_t)sqlite3_column_bytes(st, 1), (uint8_t*)sqlite3_column_text(st, 1)};
    if (profile_encode_item(enc, &item, rec) < 0) {
      LOG_D("encodeContactsToSync", "profile_encode_address failed\n");
      break;
    }
    rec->value19 = (uint64_t)sqlite3_column_int64(st, 0);
    if (rec->item_count >= limit) break;
  }
  int result = st ? 0 : -1;
  sqlite3_finalize(st);
  profile_encode_fields(enc, rec, 0);
  profile_encode_end(enc);
  return result;
}

int check_synced_contacts(MessageStore* store, Blob* addresses, int32_t count) {
  if (!isOpen(store) || !addresses || count <= 0) return -1;
  if (prepare_checked(addresses, count) == 0) return -1;
  StrMap map = {};
  char* texts = nullptr;
  bool indexed = count > (int32_t)SYNCED_MAP_ABOVE;
  if (indexed && index_addresses(&map, addresses, count, &texts) != 0) {
    if (map.table) map.destroy();
    free(texts);
    return -1;
  }
  int32_t per_query = parameter_limit(store);
  int found = 0;
  for (int32_t first = 0; first < count && found >= 0; first += per_query) {
    int32_t n = count - first < per_query ? count - first : per_query;
    bool any = false;
    for (int32_t i = first; i < first + n && !any; i++) any = addresses[i].data && addresses[i].len > 0;
    if (!any) continue;
    int rows = check_batch(store, indexed ? &map : nullptr, addresses, count, first, n);
    found = rows < 0 ? -1 : found + rows;
  }
  if (indexed) map.destroy();
  free(texts);
  return found;
}

int64_t getSyncedFlags(MessageStore* store, const char* address) {
  if (!address) return -1;
  SqlArg arg = sql_text(address);
  return sql_int64(store, "select f from synced where address=?", &arg, 1, 0, -1);
}

int hasSyncFlag1(MessageStore* store, const char* address) {
  int64_t f = getSyncedFlags(store, address);
  return f > 0 ? (int)(f & 1) : 0;
}

int hasSyncFlag2(MessageStore* store, const Blob* address) {
  if (!address || !address->data) return 0;
  SqlArg arg = sql_text_blob(address);
  int64_t f = sql_int64(store, "select f from synced where address=?", &arg, 1, 0, -1);
  return f > 0 ? (int)((f >> 1) & 1) : 0;
}

int countSynced(MessageStore* store, const Blob* address) {
  SqlArg arg = sql_text_blob(address);
  return (int)sql_int64(store, "select count(f) from synced where address=?", &arg, 1, 0, 0);
}

char* getSyncedAddresses(MessageStore* store) {
  char* copy = nullptr;
  getValue(store, "select group_concat(address) from synced", 0, nullptr, 0, &copy);
  return copy;
}
