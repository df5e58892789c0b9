// Schema statements, the version check and the upgrade steps.
#include "store/schema.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_store.h"
#include "store/settings_store.h"
#include "store/synced_store.h"
#include "store/told.h"

const char* const kSchemaStatements[SCHEMA_STATEMENTS] = {
    "create table if not exists messages (mid text primary key, gid integer, channel integer, type integer, sender "
    "text, ts integer, message blob, thumbnail blob, filepath text, url text, status integer, expiry integer, flag "
    "integer, rts integer, mts integer, uflags integer, ages integer, ager integer, agerd integer, tid integer, ud "
    "integer, sens integer, ftg text, refid integer, gmc integer)",
    "create index if not exists ifrom on messages (sender)",
    // A conversation's page: its rows by time without sorting them all.
    "create index if not exists ifromts on messages (sender, ts)",
    "create index if not exists iurl on messages (url)",
    "create index if not exists iwhen on messages (ts)",
    "create index if not exists igid on messages (gid)",
    "create index if not exists istatus on messages (status)",
    "create index if not exists ichannel on messages (channel)",
    "create index if not exists itype on messages (type)",
    "create index if not exists iretain on messages (rts)",
    "create index if not exists itid on messages (tid)",
    "create index if not exists iftg on messages (ftg)",
    "create index if not exists mgmc on messages (gmc)",
    "create table if not exists files (fid text primary key, tn blob, path text, url text, type integer, status "
    "integer, usage integer, ts integer, uts integer)",
    "create index if not exists ftype on files (type)",
    "create index if not exists furl on files (url)",
    "create index if not exists fpath on files (path)",
    "create index if not exists fstatus on files (status)",
    "create index if not exists fusage on files (usage)",
    "create index if not exists futs on files (uts)",
    "create table if not exists contacts (uid integer, gid integer, address text, lp blob, p blob, ep blob, ts "
    "integer, lastseen integer, lastactivity integer, flag integer, prts integer, cts integer, oets integer, udts "
    "integer, gmc integer, gmts integer)",
    "create index if not exists icaddr on contacts (address)",
    "create index if not exists icgid on contacts (gid)",
    "create index if not exists icuid on contacts (uid)",
    "create index if not exists icwhen on contacts (ts)",
    "create index if not exists icprts on contacts (prts)",
    "create index if not exists iccts on contacts (cts)",
    "create index if not exists icls on contacts (lastseen)",
    "create index if not exists icla on contacts (lastactivity)",
    "create table if not exists synced (id integer primary key autoincrement, address text unique, f integer, u "
    "integer)",
    "create table if not exists locs (uid integer, loc integer, accuracy integer, duration integer, type integer, ts "
    "integer)",
    "create index if not exists ilocuid on locs (uid)",
    "create table if not exists lsubs (peer text primary key, dl integer, dh integer, f integer, ts integer, rts "
    "integer, ets integer)",
    "create index if not exists ilocsubets on lsubs (ets)",
    "create index if not exists ilocsubts on lsubs (ts)",
    "create table if not exists settings (name text primary key, val text, vb blob)",
    "create table if not exists blocked (sender text primary key, flags integer)",
    "create table if not exists mstatus (id integer, uid integer, dts integer, rts integer)",
    "create index if not exists iid on mstatus (id)",
    "create index if not exists iuid on mstatus (uid)",
    "create unique index if not exists iduid on mstatus (id, uid)",
    "create table if not exists members (id integer primary key autoincrement, gid integer, address text, type "
    "integer)",
    "create index if not exists imgid on members (gid)",
    "create index if not exists imtype on members (type)",
    "create unique index if not exists imga on members (gid, address)",
    // Added at version 18. Rows moved to an id of their own, by the id their
    // sender gave them (store_distinct, sender_message_id).
    "create index if not exists imoved on messages (mts, sender) where mts is not null",
    // Own rows a "read" may still mark, of a peer (gid 0, its address) and
    // of a group (its gid): a read visits those alone, however long the
    // conversation.
    "create index if not exists imarkread on messages (gid, sender, ts) where " SCHEMA_MARK_READ_ROWS,
};
static_assert(MSG_STATUS_READ == 3 && MSG_STATUS_PENDING == 0, "SCHEMA_MARK_READ_ROWS names these statuses");

namespace {

enum : uint64_t {
  FLAG_OLD_FILE_DONE = 1ull << 16,
  FLAG_OLD_FILE_FAILED = 1ull << 17,
  FLAG_OLD_HELD = 1ull << 21,
  FLAG_OLD_DELETED_MARKED = 1ull << 22,
  FLAG_FILE_DONE = 1ull << 58,
  FLAG_FILE_FAILED = MSG_FLAG_TRANSFER_FAILED,
  FLAG_HELD = MSG_FLAG_HELD,
  FLAG_DELETED_MARKED = 1ull << 57,
};

enum : uint32_t {
  CONTACT_FLAG_OWN = 0x10,             // the own uid's row
  CONTACT_SYNC_BITS_CLEARED = 995328,  // 0xf3000: bits 12, 13, 16 to 19
  SYNC_MASK_ALL = 0xffff,
  SETTING_VALUE_MAX = 32,
};

// Runs every schema statement; the number that failed (each is logged).
int run_schema(MessageStore* store) {
  int failed = 0;
  for (const char* sql : kSchemaStatements)
    if (executeSQL(store, sql) < 0) failed++;
  return failed;
}

int stored_version(MessageStore* store, int* prepared) {
  char value[SETTING_VALUE_MAX];
  *prepared = getValue(store, "select val from settings where name='dbschema'", 0, value, sizeof value, nullptr) == 0;
  return atoi(value);
}

// A renamed table keeps its indexes, and with them the names the schema
// statements create "if not exists": they are dropped so the new table gets
// its own. The renamed table is not read again.
void drop_renamed_indexes(MessageStore* store, const char* table) {
  const SqlArg arg = sql_text(table);
  sqlite3_stmt* st = sql_prepare(
      store, "select group_concat(name, ' ') from sqlite_master where type='index' and tbl_name=? and sql is not null",
      &arg, 1, "drop_renamed_indexes");
  char* names = nullptr;
  if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    names = str_duplicate((const char*)sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  char* cursor = nullptr;
  // An index name is an identifier, not a value: it is quoted as one.
  for (char* name = names ? strtok_r(names, " ", &cursor) : nullptr; name; name = strtok_r(nullptr, " ", &cursor)) {
    char* drop = sqlite3_mprintf("drop index if exists \"%w\"", name);
    if (drop) executeSQL(store, drop);
    sqlite3_free(drop);
  }
  free(names);
}

void retire_thumbnail_contacts(MessageStore* store) {
  if (!hasColumn(store, "contacts", "thumbnail")) return;
  executeSQL(store, "alter table contacts rename to ctemp");
  drop_renamed_indexes(store, "ctemp");
  executeSQL(store, "drop table if exists members");
}

// The moves and their "done" mark are written in the upgrade's transaction
// (createTable): a move that failed leaves no mark, and is tried again.
int move_flag_bits_once(MessageStore* store) {
  char value[SETTING_VALUE_MAX];
  getValue(store, "select val from settings where name='mfm'", 0, value, sizeof value, nullptr);
  if (value[0]) return 0;
  int failed = 0;
  failed += migrateMessageFlags(store, FLAG_OLD_FILE_DONE, FLAG_FILE_DONE) != 0;
  failed += migrateMessageFlags(store, FLAG_OLD_FILE_FAILED, FLAG_FILE_FAILED) != 0;
  failed += migrateMessageFlags(store, FLAG_OLD_HELD, FLAG_HELD) != 0;
  failed += migrateMessageFlags(store, FLAG_OLD_DELETED_MARKED, FLAG_DELETED_MARKED) != 0;
  if (failed) return -1;
  return setKey(store, SCHEMA_FLAGS_MOVED_KEY, "ok") < 0 ? -1 : 0;
}

// One upgrade step: a statement, a column (with its index), or a function,
// for databases of max_version or older. A function's -1 keeps the stored
// version.
struct UpgradeStep {
  int max_version;
  const char* sql;
  const char* table;
  const char* column;
  const char* type;
  const char* index;
  int (*run)(MessageStore* store);
};

const UpgradeStep kUpgradeSteps[] = {
    {4, nullptr, nullptr, nullptr, nullptr, nullptr, move_flag_bits_once},
    {5, nullptr, "contacts", "cts", "integer", "iccts", nullptr},
    {5, nullptr, "contacts", "oets", "integer", nullptr, nullptr},
    {5, "create unique index if not exists imga on members (gid, address)", nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {5, nullptr, "settings", "vb", "blob", nullptr, nullptr},
    {6, nullptr, "messages", "ages", "integer", nullptr, nullptr},
    {6, nullptr, "messages", "ager", "integer", nullptr, nullptr},
    {6, nullptr, "messages", "agerd", "integer", nullptr, nullptr},
    {6, nullptr, "messages", "tid", "integer", "itid", nullptr},
    {6, nullptr, "messages", "ud", "integer", nullptr, nullptr},
    {6, nullptr, "messages", "sens", "integer", nullptr, nullptr},
    // Column u comes before the move of the contact sync bits, which writes it.
    {8, nullptr, "synced", "u", "integer", nullptr, nullptr},
    {7, nullptr, nullptr, nullptr, nullptr, nullptr, MigrateContactFlags},
    {9, nullptr, "contacts", "ep", "blob", nullptr, nullptr},
    {11, nullptr, "messages", "ftg", "text", "iftg", nullptr},
    {12, nullptr, "messages", "refid", "integer", nullptr, nullptr},
    {13, nullptr, "messages", "url", "text", "iurl", nullptr},
    {14, nullptr, "contacts", "udts", "integer", nullptr, nullptr},
    {15,
     "delete from mstatus where exists (select 1 from mstatus m2 where mstatus.id=m2.id and mstatus.uid=m2.uid and "
     "mstatus.rowid > m2.rowid)",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {15, "drop index iduid", nullptr, nullptr, nullptr, nullptr, nullptr},
    {15, "@alter table mstatus drop column status", nullptr, nullptr, nullptr, nullptr, nullptr},
    {15, "create unique index iduid on mstatus (id, uid)", nullptr, nullptr, nullptr, nullptr, nullptr},
    {15, nullptr, "contacts", "gmc", "integer", nullptr, nullptr},
    {15, nullptr, "contacts", "gmts", "integer", nullptr, nullptr},
    {15, nullptr, "messages", "gmc", "integer", "mgmc", nullptr},
};

// A failed write (a full disk, an I/O error) may have rolled the upgrade's
// transaction back: what runs after it would be written on its own.
bool transaction_lost(MessageStore* store) { return sqlite3_get_autocommit(store->db) != 0; }

// The number of step functions that failed; -1 when the transaction was
// lost.
int run_upgrade_steps(MessageStore* store, int version) {
  int failed = 0;
  for (const UpgradeStep& step : kUpgradeSteps) {
    if (version > step.max_version) continue;
    if (step.run) failed += step.run(store) != 0;
    else if (step.sql) executeSQL(store, step.sql);
    else createColumn(store, step.table, step.column, step.type, step.index);
    if (transaction_lost(store)) return -1;
  }
  return failed;
}

void store_version(MessageStore* store) {
  char text[16];
  snprintf(text, sizeof text, "%d", (int)SCHEMA_VERSION);
  setKey(store, SCHEMA_VERSION_KEY, text);
}

void store_init_time_once(MessageStore* store) {
  char value[SETTING_VALUE_MAX];
  getValue(store, "select val from settings where name='initts'", 0, value, sizeof value, nullptr);
  if (value[0]) return;
  snprintf(value, sizeof value, "%" PRIu64, engine_clock_ms());
  setKey(store, SCHEMA_INIT_TIME_KEY, value);
}

// The name a schema statement creates: the word after "exists ".
std::string object_name_of(const char* statement) {
  const std::string s = statement;
  const size_t at = s.find("exists ") + 7;
  return s.substr(at, s.find(' ', at) - at);
}

// The indexes added at version 18 that a current database lacks (made by
// an earlier version) are made; one that cannot be (a read-only or full
// disk) is logged and only costs time. 0.
int add_missing_indexes(MessageStore* store) {
  for (int i = SCHEMA_STATEMENTS - SCHEMA_ADDED_INDEXES; i < SCHEMA_STATEMENTS; i++) {
    const char* statement = kSchemaStatements[i];
    const std::string name = object_name_of(statement);
    const SqlArg arg = sql_text(name.c_str());
    if (sql_int64(store, "select count(*) from sqlite_master where type='index' and name=?", &arg, 1, 0, 0) != 0)
      continue;
    executeSQL(store, statement);
  }
  // A second index of the marked rows, by group alone, made by earlier
  // versions: imarkread serves groups too, and each status change that
  // enters or leaves the marked rows wrote both.
  executeSQL(store, "drop index if exists imarkgroup");
  return 0;
}

}  // namespace

int createTable(MessageStore* store) {
  if (!isOpen(store)) return -1;
  int prepared = 0;
  int version = stored_version(store, &prepared);
  if (prepared && version == SCHEMA_VERSION) return add_missing_indexes(store);
  // Only a missing settings table (a new file) reads as version 0; a read
  // that failed otherwise must not take an existing database for a new one.
  if (!prepared && sqlite3_errcode(store->db) != SQLITE_ERROR) {
    store_log_failure(store->db, "createTable", "schema version unreadable");
    return -1;
  }
  // The whole upgrade is one transaction: each step commits with the
  // record that it is done, and a failed write leaves the file as it was.
  if (store_batch_begin(store) != 0) return -1;
  retire_thumbnail_contacts(store);
  if (version <= 3) executeSQL(store, "drop table if exists members");
  run_schema(store);
  executeSQL(store, "update messages set flag=flag|128, status=19 where status=20;");
  int failed = transaction_lost(store) ? -1 : run_upgrade_steps(store, version);
  if (failed >= 0) failed += run_schema(store);
  if (failed == 0) store_version(store);
  else if (failed > 0) LOG_EF("createTable", "schema version %d kept: %d upgrade steps failed\n", version, failed);
  if (failed >= 0) store_init_time_once(store);
  // A new file (no settings table) holds no row of an earlier version.
  if (failed >= 0 && !prepared) told_names_new_file(store);
  if (failed < 0 || transaction_lost(store)) {
    LOG_EF("createTable", "schema upgrade from version %d rolled back\n", version);
    store_batch_rollback(store);
    return -1;
  }
  return store_batch_commit(store);
}

int resetTables(MessageStore* store, uint32_t mask) {
  if (!isOpen(store)) return -1;
  if (mask & RESET_MESSAGES) {
    executeSQL(store, "delete from messages");
    executeSQL(store, "delete from mstatus");
    executeSQL(store, "delete from members");
  }
  if (mask & RESET_CONTACTS) {
    executeSQL(store, "delete from contacts");
    executeSQL(store, "delete from synced");
  }
  if (mask & RESET_SETTINGS) {
    // The store's own rows (SETTINGS_OWN_PREFIX) are no settings: its told
    // record and notes stay.
    const SqlArg own[] = {sql_text(SETTINGS_OWN_PREFIX), sql_text(SETTINGS_OWN_END)};
    sql_run(store, "delete from settings where name not in ('dbschema', 'mfm', 'uid') and (name < ? or name >= ?)", own,
            2);
  }
  createTable(store);
  store_init_time_once(store);  // createTable leaves a current schema alone
  return 0;
}

int hasColumn(MessageStore* store, const char* table, const char* column) {
  if (!table || !column) return 0;
  const std::string pattern = std::string("% ") + column + " %";
  const SqlArg args[] = {sql_text(table), sql_text(pattern.c_str())};
  const int64_t found = sql_int64(store, "select exists (select * from sqlite_master where tbl_name=? and sql like ?)",
                                  args, 2, 0, 0);
  return found > 0 ? 1 : 0;
}

int createColumn(MessageStore* store, const char* table, const char* column, const char* type, const char* index) {
  if (hasColumn(store, table, column)) return -1;
  char sql[256];
  snprintf(sql, sizeof sql, "alter table %s add column %s %s", table, column, type);
  executeSQL(store, sql);
  if (index) {
    snprintf(sql, sizeof sql, "create index if not exists %s on %s (%s)", index, table, column);
    executeSQL(store, sql);
  }
  return 0;
}

int migrateMessageFlags(MessageStore* store, uint64_t old_bit, uint64_t new_bit) {
  const SqlArg args[] = {sql_int((int64_t)new_bit), sql_int((uint32_t)old_bit)};
  if (sql_run(store, "update messages set flag=flag|?1 where flag >= ?2 and (flag&?2) > 0", args, 2) < 0) return -1;
  return sql_run(store, "update messages set flag=flag&~?2 where flag >= ?2 and (flag&?2) > 0", args, 2) < 0 ? -1 : 0;
}

namespace {

// Contact flag bits 12, 13, 16, 17 as sync bits 0 to 3.
uint32_t sync_bits_of(uint32_t flag) { return ((flag >> 12) & 3) | ((flag >> 14) & 4) | ((flag >> 14) & 8); }

// Collects the rows to move first: the query reads table synced, which the
// moves write.
struct ContactSyncMove {
  Blob* addresses;  // data malloc'd
  uint32_t* flags;
  int count;
  int capacity;
};

int move_add(ContactSyncMove* m, const unsigned char* address, int len, uint32_t flags) {
  if (m->count == m->capacity) {
    int capacity = m->capacity ? m->capacity * 2 : 16;
    Blob* a = static_cast<Blob*>(realloc(m->addresses, sizeof(Blob) * (size_t)capacity));
    if (a) m->addresses = a;
    uint32_t* f = static_cast<uint32_t*>(realloc(m->flags, sizeof(uint32_t) * (size_t)capacity));
    if (f) m->flags = f;
    if (!a || !f) return -1;
    m->capacity = capacity;
  }
  uint8_t* copy = static_cast<uint8_t*>(malloc((size_t)len + 1));
  if (!copy) return -1;
  memcpy(copy, address, (size_t)len);
  copy[len] = 0;
  m->addresses[m->count] = Blob{0, (uint32_t)len, copy};
  m->flags[m->count++] = flags;
  return 0;
}

void move_free(ContactSyncMove* m) {
  for (int i = 0; i < m->count; i++) free(m->addresses[i].data);
  free(m->addresses);
  free(m->flags);
}

}  // namespace

int MigrateContactFlags(MessageStore* store) {
  if (!isOpen(store)) return -1;
  const char* sql = "select ifnull(s.id, 0), c.address, ifnull(s.f, 0), c.flag from contacts c left join synced s on "
                    "c.address=s.address where c.gid=0";
  sqlite3_stmt* st = store_prepare(store, sql, "MigrateContactFlags");
  if (!st) return 0;  // no contacts table: nothing to move
  ContactSyncMove moves = {};
  int failed = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int64_t synced_id = sqlite3_column_int64(st, 0);
    const unsigned char* address = sqlite3_column_text(st, 1);
    uint32_t synced_flags = (uint32_t)sqlite3_column_int64(st, 2);
    uint32_t flag = (uint32_t)sqlite3_column_int64(st, 3);
    uint32_t s = sync_bits_of(flag);
    if (!address || s == 0 || (flag & CONTACT_FLAG_OWN)) continue;
    if (synced_id != 0 && (synced_flags & 0xffff) == s) continue;
    if (move_add(&moves, address, sqlite3_column_bytes(st, 1), s) != 0) {
      failed++;
      break;
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) failed++;
  sqlite3_finalize(st);
  for (int i = 0; i < moves.count; i++)
    if (addContactsToSync(store, &moves.addresses[i], 1, moves.flags[i], SYNC_MASK_ALL, 0, 0) != 0) failed++;
  move_free(&moves);
  // The bits stay in the contacts until every one of them is in synced.
  if (failed) {
    LOG_EF("MigrateContactFlags", "contact sync bits not moved (%d failures): kept in the contacts\n", failed);
    return -1;
  }
  const SqlArg cleared = sql_int(CONTACT_SYNC_BITS_CLEARED);
  sql_run(store, "update contacts set flag=flag&~?", &cleared, 1);
  return 0;
}
