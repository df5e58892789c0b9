// Flag words and profile clearing of table contacts.
#include "store/contact_rows.h"

#include <cstring>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_store.h"

namespace {

// Only a negative count is a failure. An update or delete that matches no row also gives 0, so
// callers cannot tell a missing row from a changed one.
int statement_result(int changed) { return changed < 0 ? -1 : 0; }

// Three separate relaxed stores: each word is read whole, but a concurrent reader may pair a new
// flag word with an old time.
void store_mirrors(PeerEntry* entry, uint32_t contact_flags, uint32_t sync_flags, uint64_t time_ms) {
  __atomic_store_n(&entry->contact_flags, contact_flags, __ATOMIC_RELAXED);
  __atomic_store_n(&entry->sync_flags, sync_flags, __ATOMIC_RELAXED);
  __atomic_store_n(&entry->flags_time, time_ms, __ATOMIC_RELAXED);
}

// The first column of sql (one bound address) as a 32-bit word; 0 without
// a row or on failure.
uint32_t word_of(MessageStore* store, const char* sql, const Blob* address) {
  int64_t v = get_int64_bound(store, sql, address, 1, 0, 0);
  return v < 0 ? 0 : (uint32_t)v;
}

}  // namespace

int setContactFlags(MessageStore* store, const char* address, uint32_t gid, uint32_t set, uint32_t clear) {
  if (!isOpen(store)) return 0;
  const char* text = address ? address : "";
  if (gid == 0 && str_is_blank(text)) return -1;
  const SqlArg args[] = {sql_int(clear), sql_int(set), sql_text(text), sql_int(gid)};
  // Clearing comes before setting, so a bit in both masks ends up set. With flag 0x40001, clear
  // 0xC0000 and set 0x80000 the row becomes 0x80001.
  return statement_result(sql_run(store, "update contacts set flag=(flag&~?)|? where address=? and gid=?", args, 4));
}

int setContactFlagsByAddress(MessageStore* store, const char* address, uint32_t set, uint32_t clear) {
  if (!isOpen(store)) return 0;
  if (str_is_blank(address)) return -1;
  const SqlArg args[] = {sql_int(clear), sql_int(set), sql_text(address)};
  return statement_result(sql_run(store, "update contacts set flag=(flag&~?)|? where address=?", args, 3));
}

int clearContactFlags(MessageStore* store, uint32_t bit) {
  const SqlArg arg = sql_int(bit);
  // A non-negative word holding the bit is at least as large as it, so the first test drops
  // smaller words: for bit 0x100, a flag of 0x80 fails there. The one argument serves all three
  // uses of ?1.
  return statement_result(
      sql_run(store, "update contacts set flag=(flag&~?1) where flag >= ?1 and (flag&?1) > 0", &arg, 1));
}

int getContactSyncFlags(MessageStore* store, const Blob* address, PeerEntry* entry) {
  // Zeroed before the early returns, so a failure leaves no stale flags behind.
  store_mirrors(entry, 0, 0, 0);
  if (!isOpen(store) || !address || !address->data || address->len == 0) return -1;
  // The join gives a row only when both tables hold the address; a null f reads as 0.
  sqlite3_stmt* st = store_prepare(
      store, "select c.flag, ifnull(s.f,0) from contacts c, synced s where c.address=s.address and c.address=?",
      "getContactSyncFlags");
  if (!st) return -1;
  // SQLITE_STATIC makes no copy, so the address bytes must stay valid until the finalize. The
  // length is passed, so they need no terminator.
  sqlite3_bind_text(st, 1, (const char*)address->data, (int)address->len, SQLITE_STATIC);
  int changed = 0;
  const bool both = store_step(store, st, &changed) == SQLITE_ROW;
  uint32_t contact_flags = both ? (uint32_t)sqlite3_column_int64(st, 0) : 0;
  uint32_t sync_flags = both ? (uint32_t)sqlite3_column_int64(st, 1) : 0;
  sqlite3_finalize(st);
  if (both) {
    store_mirrors(entry, contact_flags, sync_flags, engine_clock_ms());
    return 0;
  }
  // A row in one table only: its word still holds (a contact that blocks
  // this account need not be synced), and the next check reads again.
  contact_flags = word_of(store, "select flag from contacts where address=? and gid=0", address);
  sync_flags = word_of(store, "select f from synced where address=?", address);
  store_mirrors(entry, contact_flags, sync_flags, 0);
  return 0;
}

int deleteContactData(MessageStore* store, const char* address, uint32_t gid, int32_t kind) {
  const char* text = address ? address : "";
  if (gid == 0 && str_is_blank(text)) return -1;
    // ?1 the row (a group's id, else the address), ?2 the flags cleared.
#define CONTACT_DATA(head) (gid ? head "gid=?1" : head "address=?1")
  // This default serves kind 2 and also 0 or negative kinds; 1 and anything above 2 replace it.
  const char* sql = CONTACT_DATA("update contacts set p=null, flag=flag&~?2 where ");
  if (kind > CONTACT_DATA_PUBLIC) sql = CONTACT_DATA("delete from contacts where ");
  else if (kind == CONTACT_DATA_LOCAL) sql = CONTACT_DATA("update contacts set lp=null, flag=flag&~?2 where ");
#undef CONTACT_DATA
  // For the local profile the mask is 0, and flag&~0 leaves the flags as they were, so both
  // updates take the same two arguments.
  const SqlArg args[] = {gid ? sql_int(gid) : sql_text(text),
                         sql_int(kind == CONTACT_DATA_LOCAL ? 0 : (int64_t)CONTACT_FLAG_PUBLIC)};
  // The delete has no ?2, so only the first argument is passed.
  return statement_result(sql_run(store, sql, args, kind > CONTACT_DATA_PUBLIC ? 1 : 2));
}
