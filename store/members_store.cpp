// The members table: member rows and bookkeeping rows of groups.
#include "store/members_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/interfaces.h"
#include "runtime/log.h"
#include "store/bound_sql.h"
#include "store/message_store.h"

namespace {

bool is_bookkeeping(int32_t type) { return type >= MEMBER_LIST_TIME && type <= MEMBER_REMOVAL_TIME; }

// A counted address as a text value; a negative length counts as empty.
SqlArg address_arg(const char* address, int32_t len) {
  return SqlArg{SQL_ARG_TEXT, 0, address ? address : "", address && len > 0 ? len : 0};
}

int add_member(MessageStore* store, uint32_t gid, const char* address, int32_t len, int32_t type) {
  if (type < 0) {
    SqlArg args[] = {sql_int(gid), address_arg(address, len)};
    return sql_run(store, "insert or ignore into members (gid, address, type) values (?, ?, 0)", args, 2);
  }
  if (is_bookkeeping(type)) {
    SqlArg args[] = {sql_int(gid), sql_int(type)};
    sql_run(store, "delete from members where gid=? and type=?", args, 2);
  }
  SqlArg args[] = {sql_int(gid), address_arg(address, len), sql_int(type)};
  return sql_run(store,
                 "insert or replace into members (gid, address, type) values (?, ?, ?) on conflict do update set "
                 "type=excluded.type",
                 args, 3);
}

}  // namespace

int setMember(MessageStore* store, uint32_t gid, const char* address, int32_t len, int32_t type, int32_t operation) {
  if (!isOpen(store)) return -1;
  store_note_change(store);
  if (operation == MEMBER_ADD) return add_member(store, gid, address, len, type);
  if (operation == MEMBER_REMOVE) {
    SqlArg args[] = {sql_int(gid), address_arg(address, len)};
    return sql_run(store, "delete from members where gid=? and address=?", args, 2);
  }
  if (operation == MEMBER_CLEAR) {
    SqlArg args[] = {sql_int(gid)};
    return sql_run(store, "delete from members where gid=?", args, 1);
  }
  return 0;
}

int readMembers(MessageStore* store, uint64_t reference, uint32_t gid, uint32_t first_id, int32_t limit,
                INotify* target) {
  // Bookkeeping rows are no members: they are neither reported nor counted,
  // so a group whose list holds only its times reads as empty.
  const char* sql =
      "select address, type, id from members where gid=? and id >= ? and type not between ? and ? order by id asc "
      "limit ?";
  SqlArg args[] = {sql_int(gid), sql_int(first_id), sql_int(MEMBER_LIST_TIME), sql_int(MEMBER_REMOVAL_TIME),
                   sql_int(limit)};
  sqlite3_stmt* st = sql_prepare(store, sql, args, 5, "readMembers");
  if (!st) {
    LOG_D("readMembers", "readMembers: failed: %s\n", sql);
    return -1;
  }
  int32_t flags = MEMBER_FLAGS_START;
  int rows = 0;
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    const uint8_t* text = sqlite3_column_text(st, 0);
    Blob member = {0, (uint32_t)sqlite3_column_bytes(st, 0), const_cast<uint8_t*>(text)};
    int32_t type = sqlite3_column_int(st, 1);
    rows++;
    if (target && target->on_group_member(gid, nullptr, nullptr, &member, type, 0, flags) < 0) break;
    flags &= ~(int32_t)MEMBER_FLAG_FIRST;
  }
  sqlite3_finalize(st);
  if (target) target->on_group_member(gid, nullptr, nullptr, nullptr, 0, reference, flags);
  return rows;
}

int memberOfGroup(MessageStore* store, uint32_t gid, const char* address) {
  if (!isOpen(store)) return -1;
  // A bookkeeping row's address is its number: no member.
  SqlArg args[] = {sql_int(gid), sql_text(address ? address : ""), sql_int(MEMBER_LIST_TIME),
                   sql_int(MEMBER_REMOVAL_TIME)};
  const int64_t rows = sql_int64(
      store, "select count(1) from members where gid=? and address=? and type not between ? and ?", args, 4, 0, 0);
  if (rows > 0) return 1;
  if (rows < 0) return -1;
  if (getMemberValue(store, gid, MEMBER_LIST_TIME) != 0) return 0;
  // A stale list is still whole: the removal time row comes with a whole
  // list and stays, and the service's member pushes keep the rows current
  // after it. Staleness only asks for the list to be read again.
  SqlArg held[] = {sql_int(gid), sql_int(MEMBER_REMOVAL_TIME)};
  const int64_t whole = sql_int64(store, "select count(1) from members where gid=? and type=?", held, 2, 0, 0);
  return whole > 0 ? 0 : -1;
}

uint32_t getMemberValue(MessageStore* store, uint32_t gid, int32_t type) {
  SqlArg args[] = {sql_int(gid), sql_int(type)};
  sqlite3_stmt* st = sql_prepare(store, "select address from members where gid=? and type=?", args, 2,
                                 "getMemberValue");
  if (!st) return 0;
  char text[MEMBER_VALUE_TEXT_MAX + 1] = "";
  int changed = 0;
  if (store_step(store, st, &changed) == SQLITE_ROW) {
    const char* value = (const char*)sqlite3_column_text(st, 0);
    if (value) snprintf(text, sizeof text, "%s", value);
  }
  sqlite3_finalize(st);
  return (uint32_t)strtoul(text, nullptr, 10);
}

int setMemberValue(MessageStore* store, uint32_t gid, int32_t type, uint32_t value) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", value);
  return setMember(store, gid, text, n, type, MEMBER_ADD);
}
