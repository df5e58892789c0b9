// Table contacts: reading rows for the application, saving profiles, and
// the small look-ups and updates of the other store parts.
#include "store/contacts_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/interfaces.h"
#include "runtime/json_writer.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/contact_rows.h"
#include "store/message_store.h"
#include "store/uid_map.h"

namespace {

// Room for the longest statement text with its terminator. Only fixed fragments and column names
// are formatted into it, and values are bound, so the length does not grow with an address.
// Recheck it when kReadHead gets longer, because snprintf would cut the text off without an error.
enum : int32_t { CONTACTS_SQL_MAX = 768 };

// The newest received one-to-one message of each sender and group, so a
// contact whose newest message came in a group still gets its own newest.
const char kReadHead[] =
    "select a.address, a.gid, a.uid, a.lp, a.p, a.ep, a.ts, a.lastseen, a.udts, a.flag, a.gmc, ifnull(maxts,0), "
    "ifnull(s.f, 0) from contacts a left join (select max(ts) maxts, sender address, gid from messages where "
    "(status=18 or status=19) group by sender, gid) b on (a.address=b.address and a.gid=b.gid) left join synced s "
    "on s.address=a.address ";

// Columns of readContact's statement.
enum : int {
  // Columns are read by position, so this order must match the select list of kReadHead one for
  // one. A column added in the middle of either list shifts every later index.
  RC_ADDRESS,
  RC_GID,
  RC_UID,
  RC_LP,
  RC_P,
  RC_EP,
  RC_TS,
  RC_LASTSEEN,
  RC_UDTS,
  RC_FLAG,
  RC_GMC,
  RC_MAXTS,
  RC_SYNC,
};

// Scratch space of one readContact call, reused row by row.
struct ReadScratch {
  RowBuffer local;  // copy of lp (decoded in place)
  RowBuffer pub;    // copy of p
  // Two buffers are needed because one record can carry both texts at once: local_json from the
  // first and the profile's private field 0 from the second.
  Blob local_json;  // JSON buffers (encodeProfileJson)
  Blob public_json;
  uint32_t own_uid;     // the account's uid
  uint32_t key_number;  // the engine's profile key number
};

// Blank means no data or zero length. A blob of spaces still counts as content.
bool is_blank_blob(const Blob* b) { return !b->data || b->len == 0; }

// Decodes the column's bytes, copied into buffer, into rec (zeroed first).
void decode_column(sqlite3_stmt* st, int column, RowBuffer* buffer, ProfileRecord* rec, uint32_t key_number) {
  // Zeroing first gives a row without bytes in this column an empty profile, so fill_profile can
  // merge both records without asking which of them exists.
  memset(rec, 0, sizeof *rec);
  int len = sqlite3_column_bytes(st, column);
  // The decoder works on the bytes in place, and the memory SQLite hands out for a column must not
  // be written to, hence the copy.
  char* bytes = setBuffer(buffer, sqlite3_column_blob(st, column), len);
  if (bytes && len >= 2) profile_decode((uint8_t*)bytes, (uint32_t)len, rec, nullptr, 0, 1, key_number);
}

// Steps 2b to 2e: the record's numbers and flags. false when the row is
// not reported.
bool fill_numbers(sqlite3_stmt* st, const ReadScratch* s, int32_t options, ContactRecord* c) {
  uint32_t gid = (uint32_t)sqlite3_column_int64(st, RC_GID);
  c->uid = (uint32_t)sqlite3_column_int64(st, RC_UID);
  c->ts = (uint64_t)sqlite3_column_int64(st, RC_TS);
  c->lastseen = (uint64_t)sqlite3_column_int64(st, RC_LASTSEEN);
  c->udts = (uint32_t)sqlite3_column_int64(st, RC_UDTS);
  c->flag = (uint32_t)sqlite3_column_int64(st, RC_FLAG);
  c->gmc = (uint16_t)sqlite3_column_int64(st, RC_GMC);
  // Points straight into SQLite's row memory, which is valid only until the next step or finalize.
  // The record must therefore be used up before readContact moves to the next row.
  c->e2e = Blob{0, (uint32_t)sqlite3_column_bytes(st, RC_EP), (uint8_t*)sqlite3_column_blob(st, RC_EP)};
  // The own row loses all its stored bits and keeps only the self bit; other rows have that bit
  // cleared. Without the test for 0, a row with an unknown uid would count as the own account when
  // there is no engine, since own_uid is 0 then.
  if (c->uid != 0 && c->uid == s->own_uid) c->flag = CONTACT_FLAG_SELF;
  else c->flag &= ~(uint32_t)CONTACT_FLAG_SELF;
  // Derived from the length of column p at each read, after the self case above, so the own row
  // can carry this bit too.
  if (sqlite3_column_bytes(st, RC_P) > 0) c->flag |= CONTACT_FLAG_HAS_PUBLIC;
  else c->flag &= ~(uint32_t)CONTACT_FLAG_PUBLIC;
  c->flag |= (uint32_t)options;
  uint64_t newest = (uint64_t)sqlite3_column_int64(st, RC_MAXTS);
  // A received message also proves the contact was there. With lastseen 1000 and a newest message
  // at 4000 the record reports 4000; with a newest message at 500 it stays 1000. Groups keep their
  // stored time.
  if (gid == 0 && newest > c->lastseen) c->lastseen = newest;
  c->synced = gid == 0 ? (uint32_t)sqlite3_column_int64(st, RC_SYNC) : 0;
  if ((c->synced & CONTACT_SYNC_DELETED) && !(options & CONTACT_OPTION_DELETED)) return false;
  // The options were merged into the flags above, but this one only steers the query, so it is
  // taken out again before the application sees the record.
  c->flag &= ~(uint32_t)CONTACT_OPTION_DELETED;
  return true;
}

// Steps 2f to 2j: the two profiles decoded and merged into c->profile.
void fill_profile(sqlite3_stmt* st, ReadScratch* s, ContactRecord* c) {
  ProfileRecord local;
  decode_column(st, RC_LP, &s->local, &local, s->key_number);
  decode_column(st, RC_P, &s->pub, &c->profile, s->key_number);
  // The local JSON is built with the names and the public one without. When text is built here it
  // lies in the scratch buffer, not in the stack record, so the blob copied to c->local_json stays
  // valid after this function returns.
  encodeProfileJson(&s->local_json, &local, 1);
  if (!is_blank_blob(&local.priv[0])) c->local_json = local.priv[0];
  encodeProfileJson(&s->public_json, &c->profile, 0);
  ProfileRecord* p = &c->profile;
  // Set after decoding so that the row's own address, uid and group replace whatever the profile
  // bytes contained. The address points into SQLite's row memory, like e2e.
  p->address = Blob{0, (uint32_t)sqlite3_column_bytes(st, RC_ADDRESS), (uint8_t*)sqlite3_column_text(st, RC_ADDRESS)};
  p->uid = c->uid;
  p->group_id = (uint32_t)sqlite3_column_int64(st, RC_GID);
  if (p->group_id) {
    if (!is_blank_blob(&c->local_json)) p->bytes80 = Blob{};
    if (c->flag & (CONTACT_FLAG_JOINED | CONTACT_FLAG_LEFT)) p->value67 = 0;
  }
  // Taken from the local profile even when the public one carried a value.
  p->extra259 = local.extra259;
}

// The statement of readContact with its values in args; the number of
// values.
int read_statement(char* sql, size_t size, const char* address, uint32_t gid, int32_t limit, SqlArg* args) {
  // At most two values are produced, one for the where clause and one for the limit, which is the
  // size of the caller's array. A group id wins over an address; with neither, the where clause
  // stays empty and the whole table is read.
  int n = 0;
  const char* where = "";
  if (gid) {
    where = "where a.gid=? ";
    args[n++] = sql_int(gid);
  } else if (!str_is_blank(address)) {
    where = "where a.gid=0 and a.address=? ";
    args[n++] = sql_text(address);
  }
  // The limit's placeholder comes last in the text, so its value must be appended after the where
  // value. Rows without a received message have a NULL maxts, which SQLite sorts last in
  // descending order.
  snprintf(sql, size, "%s%sorder by maxts desc %s", kReadHead, where, limit > 0 ? "limit ?" : "");
  if (limit > 0) args[n++] = sql_int(limit);
  return n;
}

int readContact(MessageStore* store, const char* address, uint32_t gid, int32_t limit, INotify* target,
                int32_t options) {
  char sql[CONTACTS_SQL_MAX];
  SqlArg args[2];
  int n = read_statement(sql, sizeof sql, address, gid, limit, args);
  LOG_D("readContact", "readContact: %s\n", sql);
  sqlite3_stmt* st = sql_prepare(store, sql, args, n, "readContact");
  if (!st) {
    LOG_D("readContact", "readContact: failed: %s (%s) (%s)\n", sql, isOpen(store) ? sqlite3_errmsg(store->db) : "",
          address ? address : "");
    return -1;
  }
  ReadScratch s = {};
  s.own_uid = store->engine ? store->engine->get_linked_or_own_uid() : 0;
  s.key_number = store->engine ? store->engine->get_app_id() : 0;
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    int64_t row_gid = sqlite3_column_int64(st, RC_GID);
    // Rows skipped in this loop have already counted against the SQL limit: with limit 10 and
    // three skipped rows the target gets seven calls.
    if (row_gid >= 1 && row_gid <= CONTACT_RESERVED_GID_MAX) continue;
    // Such rows do occur: set_e2e inserts a row that has an address and ep but no profile yet.
    if (sqlite3_column_bytes(st, RC_LP) == 0 && sqlite3_column_bytes(st, RC_P) == 0) continue;
    ContactRecord c;
    memset(&c, 0, sizeof c);
    if (!fill_numbers(st, &s, options, &c)) continue;
    fill_profile(st, &s, &c);
    // A negative answer leaves the loop rather than the function, so the statement and the scratch
    // buffers are still released below.
    if (target && target->on_profile(&c) < 0) break;
  }
  sqlite3_finalize(st);
  freeBuffer(&s.local);
  freeBuffer(&s.pub);
  free(s.local_json.data);
  free(s.public_json.data);
  return 0;
}

// Grows buffer to hold size bytes. 0 or -1.
int reserve(Blob* buffer, uint32_t size) {
  // Here len is the capacity, not the length of a text. If realloc fails the old block stays in
  // place and still belongs to the caller.
  if (buffer->data && buffer->len >= size) return 0;
  uint8_t* grown = static_cast<uint8_t*>(realloc(buffer->data, size));
  if (!grown) return -1;
  buffer->data = grown;
  buffer->len = size;
  return 0;
}

// Looks only at the first character that is not white space, so "  {..." passes and a blob of
// nothing but spaces does not. The JSON itself is not checked.
bool starts_object(const Blob* field) {
  uint32_t i = 0;
  while (i < field->len && isspace(field->data[i])) i++;
  return i < field->len && field->data[i] == '{';
}

void add_field(JsonEncoder* e, const char* key, const Blob* field) {
  if (!is_blank_blob(field)) json_encode_string_n(e, key, (const char*)field->data, (int32_t)field->len);
}

// ---- saveContact ------------------------------------------------------------

// The row saveContact writes over: what it keeps of it.
struct StoredContact {
  // When false, all other members are zero, because read_stored clears the struct before it
  // queries.
  bool found;
  uint32_t uid;
  uint32_t flag;
  uint32_t prts;
  uint32_t synced;
  char address[CONTACT_ADDRESS_MAX + 1];  // the row's address (contacts)
};

// Refusals of step 1: 0, or -1 (logged).
int check_record(const ContactRecord* rec, const Blob* address) {
  if (!rec) {
    LOG_EF("saveContact", "*** BUG *** NULL contact\n");
    return -1;
  }
  uint32_t uid = rec->profile.uid ? rec->profile.uid : rec->uid;
  // A record names either a group or a contact. Group 40 with uid 7 is refused, as is a record
  // with none of the three, because no single row could be chosen for it.
  if (rec->profile.group_id && (!is_blank_blob(address) || uid)) {
    LOG_D("saveContact", "saveContact: gid with address or uid\n");
    return -1;
  }
  if (!rec->profile.group_id && is_blank_blob(address) && !uid) {
    LOG_D("saveContact", "saveContact: no uid, gid or address\n");
    return -1;
  }
  return 0;
}

// Keeps the newest row of address when it has several.
void repair_duplicates(MessageStore* store, const Blob* address) {
  SqlArg arg = sql_text_blob(address);
  int64_t count = sql_int64(store, "select count(uid) from contacts c where c.address=?", &arg, 1, 0, 0);
  if (count <= 1) return;
  // The inner select picks the oldest rows, all but one. For rows with ts 10, 20 and 30 the count
  // is 3 and the limit 2, so 10 and 20 go and 30 stays. The subquery is used because SQLite
  // accepts a limit directly on delete only when built with that option.
  const char* sql = "delete from contacts where rowid in (select rowid from contacts where address=? order by ts asc "
                    "limit ?)";
  LOG_D("saveContact", "readContact: duplicate entry: %.*s sql (%s)\n", (int)address->len, (const char*)address->data,
        sql);
  SqlArg args[] = {arg, sql_int(count - 1)};
  sql_run(store, sql, args, 2);
}

// Reads the row of the group, the address, or (a contact known only by its
// uid) the uid. 0, or -1 when the statement cannot be prepared.
int read_stored(MessageStore* store, uint32_t gid, const Blob* address, uint32_t uid, StoredContact* out) {
  memset(out, 0, sizeof *out);
  // The value and the statement below are chosen by the same tests in the same order: group,
  // address, uid. Change both together, or an id gets bound where an address is expected.
  SqlArg arg = gid ? sql_int(gid) : !is_blank_blob(address) ? sql_text_blob(address) : sql_int(uid);
  const char* sql =
      gid ? "select uid, flag, prts, 0, address from contacts where gid=?"
      : !is_blank_blob(address)
          ? "select c.uid, c.flag, c.prts, ifnull(s.f, 0), c.address from contacts c left join synced s on "
            "s.address=c.address where c.address=?"
          : "select c.uid, c.flag, c.prts, ifnull(s.f, 0), c.address from contacts c left join synced s on "
            "s.address=c.address where c.uid=? and c.gid=0";
  sqlite3_stmt* st = sql_prepare(store, sql, &arg, 1, "saveContact");
  if (!st) return -1;
  int changed = 0;
  if (store_step(store, st, &changed) == SQLITE_ROW) {
    out->found = true;
    out->uid = (uint32_t)sqlite3_column_int64(st, 0);
    out->flag = (uint32_t)sqlite3_column_int64(st, 1);
    out->prts = (uint32_t)sqlite3_column_int64(st, 2);
    out->synced = (uint32_t)sqlite3_column_int64(st, 3);
    const char* text = (const char*)sqlite3_column_text(st, 4);
    // Copied because the column's text is released by the finalize below, while saveContact goes
    // on using the address.
    if (text) safe_strncpy(out->address, text, sizeof out->address);
  }
  sqlite3_finalize(st);
  return 0;
}

// The values saveContact writes.
struct SaveValues {
  Blob address;  // the row's address ("" for groups)
  uint32_t uid;
  uint32_t gid;
  uint32_t prts;
  uint32_t flag;
};

// Steps 5 and 6: the flags and the statement of an insert or an update.
void plan_save(const ContactRecord* rec, const StoredContact* stored, int32_t keep_group_flags, SaveValues* v,
               char* sql, size_t size) {
  const char* column = rec->public_profile ? "p" : "lp";
  // Mask of the bits that come from the stored row. For a group with keep_group_flags it is
  // 0xC0022 | 0x2080 = 0xC20A2.
  uint32_t kept = CONTACT_FLAGS_KEPT | (keep_group_flags && v->gid ? (uint32_t)CONTACT_FLAGS_GROUP_KEPT : 0u);
  if (!stored->found) {
    if (rec->public_profile) v->flag |= CONTACT_FLAG_PUBLIC;
    else v->flag &= ~(uint32_t)CONTACT_FLAG_PUBLIC;
    snprintf(sql, size,
             "insert into contacts (address, %s, uid, gid, prts, flag, ts, lastseen, lastactivity) VALUES (?, ?, ?, ?, "
             "?, ?, ?, ?, 0)",
             column);
    return;
  }
  // A record without a uid must not erase the one already known.
  if (!v->uid) v->uid = stored->uid;
  // Kept bits come from the stored row alone, whether set or clear. With the plain mask, a new
  // flag 0x7 and a stored 0x20 give 0x5 | 0x20 = 0x25: the record's bit 0x2 is dropped and the
  // stored 0x20 survives.
  v->flag = (v->flag & ~kept) | (stored->flag & kept);
  if (rec->public_profile) {
    v->flag |= stored->flag | CONTACT_FLAG_PUBLIC;
  } else {
    v->prts = stored->prts;
    v->flag &= ~(uint32_t)(CONTACT_FLAG_PUBLIC | CONTACT_FLAG_HAS_PUBLIC);
  }
  // The uid > 0 test keeps contacts whose uid is still unknown from matching each other through
  // uid 0. The order of the placeholders is fixed by run_save, which binds ten values here and
  // eight for an insert.
  snprintf(sql, size,
           "update contacts set address=?, %s=?, uid=?, prts=?, flag=?, ts=?, lastseen=? where (address=? or (uid > 0 "
           "and uid=?)) and gid=?",
           column);
}

// Step 8: binds and runs the planned statement. 0 or -1.
int run_save(MessageStore* store, const char* sql, const ContactRecord* rec, const SaveValues* v, bool update,
             const void* bytes, int32_t len) {
  LOG_D("saveContact", "SQL: %s\n", sql);
  sqlite3_stmt* st = store_prepare(store, sql, "saveContact");
  if (!st) {
    LOG_EF("saveContact", "sqlite prepare error: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  // Both statements start with address and profile bytes, so these are bound once at positions 1
  // and 2. The rest differs in order and count and starts at position 3.
  SqlArg head[] = {sql_text_blob(&v->address), sql_blob(bytes, len)};
  sql_bind(st, head, 2, 1);
  if (update) {
    SqlArg rest[] = {sql_int(v->uid),
                     sql_int(v->prts),
                     sql_int(v->flag),
                     sql_int((int64_t)rec->ts),
                     sql_int((int64_t)rec->lastseen),
                     sql_text_blob(&v->address),
                     sql_int(v->uid),
                     sql_int(v->gid)};
    sql_bind(st, rest, 8, 3);
  } else {
    SqlArg rest[] = {sql_int(v->uid),  sql_int(v->gid),           sql_int(v->prts),
                     sql_int(v->flag), sql_int((int64_t)rec->ts), sql_int((int64_t)rec->lastseen)};
    sql_bind(st, rest, 6, 3);
  }
  int changed = 0;
  int result = 0;
  if (store_step(store, st, &changed) != SQLITE_DONE) {
    LOG_EF("saveContact", "sql error in insert: %s (%s)\n", sqlite3_errmsg(store->db), sql);
    result = -1;
  }
  sqlite3_finalize(st);
  return result;
}

}  // namespace

int readContacts(MessageStore* store, const char* address, uint32_t gid, int32_t limit, INotify* target,
                 int32_t options) {
  return readContact(store, address, gid, limit, target, options);
}

ContactRecord* getContact(MessageStore* store, const Blob* address, uint32_t gid, int32_t self, int32_t local) {
  char sql[160];
  // Placeholder value for the case without a where clause; the prepare below then gets a count of
  // 0 and binds nothing. In that case whichever row SQLite returns first is used.
  SqlArg arg = sql_int(0);
  const char* where = "";
  if (self) {
    where = "where uid=? ";
    arg = sql_int(store && store->engine ? store->engine->get_linked_or_own_uid() : 0);
  } else if (gid) {
    where = "where gid=? ";
    arg = sql_int(gid);
  } else if (address && !is_blank_blob(address)) {
    where = "where gid=0 and address=? ";
    arg = sql_text_blob(address);
  }
  snprintf(sql, sizeof sql, "select %s, uid, ts, lastseen, flag, prts from contacts  %slimit 1", local ? "lp" : "p",
           where);
  LOG_D("getContact", "getContact: %s\n", sql);
  sqlite3_stmt* st = sql_prepare(store, sql, &arg, *where ? 1 : 0, "getContact");
  if (!st) {
    LOG_D("getContact", "getContact: failed\n");
    return nullptr;
  }
  ContactRecord* c = nullptr;
  int changed = 0;
  if (store_step(store, st, &changed) == SQLITE_ROW) {
    int len = sqlite3_column_bytes(st, 0);
    // One block holds the record, then the column's bytes, then one spare zero byte. The bytes are
    // copied because the row's memory ends with the finalize, and a single free releases
    // everything.
    c = static_cast<ContactRecord*>(calloc(1, sizeof *c + (size_t)len + 1));
    if (c) {
      uint8_t* bytes = reinterpret_cast<uint8_t*>(c + 1);
      if (len > 0) memcpy(bytes, sqlite3_column_blob(st, 0), (size_t)len);
      if (len >= 2) profile_decode_plain(bytes, (uint32_t)len, &c->profile, nullptr, 0);
      c->uid = c->profile.uid = (uint32_t)sqlite3_column_int64(st, 1);
      c->profile.group_id = gid;
      c->ts = (uint64_t)sqlite3_column_int64(st, 2);
      c->lastseen = (uint64_t)sqlite3_column_int64(st, 3);
      c->flag = (uint32_t)sqlite3_column_int64(st, 4);
      c->prts = (uint32_t)sqlite3_column_int64(st, 5);
    }
  }
  sqlite3_finalize(st);
  return c;
}

int saveContact(MessageStore* store, ContactRecord* rec, ContactRecord* out, const void* bytes, int32_t len,
                int32_t update_only, int32_t keep_group_flags) {
  const Blob* address = rec ? &rec->profile.address : nullptr;
  if (check_record(rec, address) != 0) return -1;
  SaveValues v = {};
  v.uid = rec->profile.uid ? rec->profile.uid : rec->uid;
  v.gid = rec->profile.group_id;
  v.prts = rec->prts;
  // Both bits are worked out afresh by readContact, from the uid and from column p, so a record
  // that was read and is now written back must not store them.
  v.flag = rec->flag & ~(uint32_t)(CONTACT_FLAG_SELF | CONTACT_FLAG_HAS_PUBLIC);
  v.address = Blob{0, 0, (uint8_t*)""};
  if (!v.gid) {
    // An address of 256 bytes still fits StoredContact's buffer with its terminator; 257 is
    // refused before anything is changed.
    if (address->len > CONTACT_ADDRESS_MAX) return -1;
    if (!is_blank_blob(address)) {
      v.address = *address;
      // Must run before read_stored, so that the flags, uid and prts read there come from the row
      // that survives.
      repair_duplicates(store, address);
    }
  }
  // Has to live until run_save is done, since the address to be written may point into it.
  StoredContact stored;
  if (read_stored(store, v.gid, &v.address, v.uid, &stored) != 0) return -1;
  // Leaves before out is filled, so a caller using update_only should set its own starting values
  // there.
  if (!stored.found && update_only) return 0;
  // A contact known only by its uid keeps the address its row has.
  if (!v.gid && v.address.len == 0) v.address = Blob{0, (uint32_t)strlen(stored.address), (uint8_t*)stored.address};
  char sql[CONTACTS_SQL_MAX];
  plan_save(rec, &stored, keep_group_flags, &v, sql, sizeof sql);
  if (out) {
    // These are the values from before the write, and 0 for a new row, which lets the caller
    // compare old and new state.
    out->flag = stored.flag;
    out->synced = stored.synced;
  }
  int result = run_save(store, sql, rec, &v, stored.found, bytes, len);
  LOG_D("saveContact", "save contact3: rv %d %x %x\n", result, v.flag, stored.flag);
  return result;
}

int encodeProfileJson(Blob* buffer, ProfileRecord* profile, int32_t with_names) {
  if (!buffer || !profile) return -1;
  Blob* field = &profile->priv[0];
  // An object already present is kept as it is. Anything else in the field is dropped below, even
  // when no text is found to replace it.
  if (!is_blank_blob(field) && starts_object(field)) return 0;
  *field = Blob{};
  const Blob* texts[] = {&profile->name, &profile->picture_key, &profile->status, &profile->info, &profile->text20};
  uint32_t total = 0;
  for (const Blob* t : texts) total += is_blank_blob(t) ? 0 : t->len;
  if (total == 0) return 0;
  // The writer reserves twice an item's length and 16 before each append.
  uint32_t size = (total + 5 * 16) * 2 + CONTACT_JSON_SLACK;
  // The size allows 16 bytes of overhead for each of the five fields, doubled for the writer's
  // reserve. Texts of 100 bytes in total give (100 + 80) * 2 + 512 = 872. The names are counted
  // even when they are not written, which only makes the buffer larger.
  if (reserve(buffer, size) != 0) return -1;
  JsonEncoder e;
  json_encode_init(&e, (int32_t)size, (char*)buffer->data);
  json_encode_obj_start(&e, nullptr);
  if (with_names) {
    add_field(&e, "m_name", &profile->name);
    add_field(&e, "m_im_0", &profile->picture_key);
  }
  add_field(&e, "status", &profile->status);
  add_field(&e, "info", &profile->info);
  add_field(&e, "other", &profile->text20);
  json_encode_obj_end(&e);
  uint32_t n = 0;
  const char* text = json_encode_done(&e, &n);
  // The field points into buffer, so the buffer must outlive the profile's use and must not be
  // reused for another profile meanwhile.
  if (text) *field = Blob{0, n, (uint8_t*)text};
  return 0;
}

// ---- Look-ups and small updates ---------------------------------------------

uint32_t getGroupFlags(MessageStore* store, uint32_t gid) {
  SqlArg arg = sql_int(gid);
  int64_t flag = sql_int64(store, "select flag from contacts where gid=?", &arg, 1, 0, 0);
  return flag < 0 ? 0 : (uint32_t)flag;
}

int countContact(MessageStore* store, const char* address, uint32_t gid) {
  SqlArg arg = gid ? sql_int(gid) : sql_text(address ? address : "");
  const char* sql = gid ? "select count(gid) from contacts where gid=?"
                        : "select count(uid) from contacts where address=?";
  return (int)sql_int64(store, sql, &arg, 1, 0, 0);
}

int setLastSeen(MessageStore* store, const char* address, uint32_t gid, uint64_t ms) {
  // The two updates are independent: when both a group and an address are given, both are made.
  if (gid) {
    SqlArg args[] = {sql_int((int64_t)ms), sql_int(gid)};
    sql_run(store, "update contacts set lastseen=? where gid=?", args, 2);
  }
  if (!str_is_blank(address)) {
    SqlArg args[] = {sql_int((int64_t)ms), sql_text(address)};
    sql_run(store, "update contacts set lastseen=? where address=?", args, 2);
  }
  return 0;
}

uint64_t getLastSeen(MessageStore* store, const char* address) {
  SqlArg arg = sql_text(address ? address : "");
  int64_t v = sql_int64(store, "select lastseen from contacts where address=?", &arg, 1, 0, 0);
  return v < 0 ? 0 : (uint64_t)v;
}

uint64_t getMaxGroupId(MessageStore* store) {
  int64_t v = sql_int64(store, "select max(gid) from contacts where gid > 0", nullptr, 0, 0, 0);
  return v < 0 ? 0 : (uint64_t)v;
}

uint64_t getMaxProfileTime(MessageStore* store, int32_t groups) {
  const char* sql = groups ? "select max(prts) from contacts where gid > 0"
                           : "select max(prts) from contacts where gid=0";
  int64_t v = sql_int64(store, sql, nullptr, 0, 0, 0);
  return v < 0 ? 0 : (uint64_t)v;
}

uint32_t getProfileTimeByUid(MessageStore* store, uint32_t uid, int32_t* flag) {
  // Cleared first, so the caller gets 0 when the prepare fails or no row matches.
  if (flag) *flag = 0;
  SqlArg arg = sql_int(uid);
  sqlite3_stmt* st = sql_prepare(store, "select prts, flag from contacts where uid=?", &arg, 1, "getProfileTimeByUid");
  uint32_t prts = 0;
  int changed = 0;
  if (st && store_step(store, st, &changed) == SQLITE_ROW) {
    prts = (uint32_t)sqlite3_column_int64(st, 0);
    if (flag) *flag = (int32_t)sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return prts;
}

uint64_t getOnlineExpiry(MessageStore* store, const char* address, uint64_t default_ms) {
  if (!isOpen(store)) return default_ms;
  SqlArg arg = sql_text(address ? address : "");
  sqlite3_stmt* st = sql_prepare(store, "select oets from contacts where address=?", &arg, 1, "getOnlineExpiry");
  uint64_t value = default_ms;
  int changed = 0;
  // default_ms stands for a missing row only. A row whose oets is NULL reads as 0.
  if (st && store_step(store, st, &changed) == SQLITE_ROW) value = (uint64_t)sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

int setOnlineExpiry(MessageStore* store, const char* address, uint64_t ms) {
  SqlArg args[] = {sql_int((int64_t)ms), sql_text(address ? address : "")};
  return sql_run(store, "update contacts set oets=? where address=?", args, 2);
}

// ---- End-to-end state ---------------------------------------------------------

int set_e2e(MessageStore* store, uint32_t uid, const char* address, const void* blob, int32_t len) {
  if (!address || !blob || len <= 0 || !isOpen(store)) return -1;
  store_note_change(store);
  bool known = countContact(store, address, 0) > 0;
  const char* sql = known ? "update contacts set ep=? where address=? and gid=0"
                          : "insert into contacts (ep, address, gid, uid, flag) values(?, ?, 0, ?, 0)";
  // Blob and address come first in both statements, so one array serves both. The uid is bound
  // only for the insert, and an existing row keeps its own.
  SqlArg args[] = {sql_blob(blob, len), sql_text(address), sql_int(uid)};
  sqlite3_stmt* st = sql_prepare(store, sql, args, known ? 2 : 3, "set_e2e");
  if (!st) {
    LOG_D("set_e2e", "db_set_e2e: prepare failed\n");
    return -1;
  }
  int changed = 0;
  int result = 0;
  if (store_step(store, st, &changed) == SQLITE_DONE) result = changed;
  else LOG_EF("set_e2e", "sql error in update: %s (%s)\n", sqlite3_errmsg(store->db), sql);
  sqlite3_finalize(st);
  return result;
}

int getE2e(MessageStore* store, const char* address, BlobValue* out) {
  return getBlobValue(store, "select ep from contacts where address=?", address, out);
}

// ---- Whole tables -------------------------------------------------------------

int deleteAllMessages(MessageStore* store) { return executeSQL(store, "delete from messages"); }

// Group rows go as well, since they share the table with the contacts. The statement does not
// touch the synced table.
int deleteAllContacts(MessageStore* store) { return executeSQL(store, "delete from contacts"); }

void freeKeyValue(char* value) { free(value); }
