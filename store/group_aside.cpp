// Group records kept aside until the group's member list says whether their
// sender is a member.
#include "store/group_aside.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/holds.h"
#include "engine/peers.h"
#include "runtime/log.h"
#include "store/bound_sql.h"
#include "store/dbapp.h"
#include "store/members_store.h"
#include "store/message_store.h"
#include "store/receive_batch.h"
#include "store/settings_store.h"

namespace {

// Holds group records back in rows of the settings table and replays them once the member table
// knows their sender. group_record_aside judges a record on arrival and writes the ones it holds
// back; group_aside_list_came marks waiting rows released or deletes them, and group_aside_take
// replays the released ones through the receive path, deleting them after their batch was stored.
// group_aside_online ages out old rows, takes what is released and asks again for the rest. Two
// flags on the app tie this together: aside_due asks for a take when the batch under way ends, and
// aside_taking marks a replay in progress.
constexpr uint8_t kVersion = 1;
constexpr char kReleased[] = "0";  // `val` of a record its member list released

const char kCountAll[] = "select count(*) from settings where name >= ?1 and name < ?2";
const char kCountWaiting[] = "select count(*) from settings where name >= ?1 and name < ?2 and val != '0'";
const char kFindSame[] = "select count(*) from settings where name >= ?1 and name < ?2 and vb = ?3";
const char kLastName[] = "select max(name) from settings where name >= ?1 and name < ?2";
const char kInsert[] = "insert into settings (name, val, vb) values (?1, ?2, ?3)";
const char kListWaiting[] = "select name, vb from settings where name >= ?1 and name < ?2 and val != '0' order by name";
const char kListReleased[] = "select vb from settings where name >= ?1 and name < ?2 and val = '0' order by name";
const char kRelease[] = "update settings set val = '0' where name = ?1";
const char kDrop[] = "delete from settings where name = ?1";
const char kDropReleased[] = "delete from settings where name >= ?1 and name < ?2 and val = '0'";
// The age test casts val because it is text: compared as text, '1000' would sort before '999'. The
// test against '0' spares released rows, whose 0 would otherwise count as older than any cutoff
// above zero.
const char kDropOld[] =
    "delete from settings where name >= ?1 and name < ?2 and val != '0' and cast(val as integer) < ?3";

// The names of every record kept aside, or of one group's: [from, to).
struct NameRange {
  char from[64];
  char to[64];
};

// In ASCII '.' comes right after '-', so the half-open range from "aside-" to "aside." holds just
// the names that begin with the prefix and "aside-".
NameRange all_records() {
  NameRange r;
  snprintf(r.from, sizeof r.from, "%saside-", SETTINGS_OWN_PREFIX);
  snprintf(r.to, sizeof r.to, "%saside.", SETTINGS_OWN_PREFIX);
  return r;
}

// Ten digits fit the largest gid, 4294967295, so no group's range overlaps another's: group 42
// runs from "aside-0000000042-" to "aside-0000000042.". next_name relies on from ending right
// where the sequence number starts.
NameRange group_records(uint32_t gid) {
  NameRange r;
  snprintf(r.from, sizeof r.from, "%saside-%010u-", SETTINGS_OWN_PREFIX, (unsigned)gid);
  snprintf(r.to, sizeof r.to, "%saside-%010u.", SETTINGS_OWN_PREFIX, (unsigned)gid);
  return r;
}

int64_t count_in(MessageStore* store, const char* sql, const NameRange& r) {
  const SqlArg args[] = {sql_text(r.from), sql_text(r.to)};
  return sql_int64(store, sql, args, 2, 0, -1);
}

// ---------------------------------------------------------------------------
// A record's bytes: version, kind, is_last, the message parameters the
// receive path reads (each as 8 bytes, little-endian), then the sender's
// address and the body, each after its 4-byte length.
// ---------------------------------------------------------------------------

struct AsideRecord {
  int32_t kind;
  int32_t is_last;
  MessageParams p;
  std::string peer;
  std::vector<uint8_t> data;
};

// The parameters kept, in their order: a field's address in p.
template <typename Visit>
void visit_fields(MessageParams* p, Visit visit) {
  // This order is the stored format, as encode and decode both walk it. Adding, removing or moving
  // a field changes what rows already stored decode to, so it needs a new kVersion. The 27 fields
  // take 216 bytes, which makes the shortest record 227 bytes: 3 of header, 216 of fields and two
  // 4-byte lengths.
  visit(&p->id), visit(&p->refid), visit(&p->ackid), visit(&p->tid), visit(&p->userdata);
  visit(&p->uid), visit(&p->aux_uid), visit(&p->to_uid), visit(&p->groupid), visit(&p->expiry);
  visit(&p->flags), visit(&p->when), visit(&p->age_ms), visit(&p->profile_time), visit(&p->sensitivity);
  visit(&p->version), visit(&p->activity), visit(&p->status), visit(&p->channel), visit(&p->type);
  visit(&p->age_sent), visit(&p->age_recv), visit(&p->age_read), visit(&p->passive), visit(&p->system);
  visit(&p->fresh), visit(&p->fresh_online);
}

void put_le(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back((uint8_t)(value >> (8 * i)));
}

// Equal arguments give equal bytes, which lets keep_row recognise a record that comes twice. A
// null peer and an empty one are both written as length 0, and a body that is null or has a len of
// 0 or less is written as empty.
std::vector<uint8_t> encode(int32_t kind, const MessageParams* params, const char* peer, const void* data, int32_t len,
                            int32_t is_last) {
  std::vector<uint8_t> out = {kVersion, (uint8_t)kind, (uint8_t)(is_last != 0)};
  MessageParams p = *params;
  // Signed fields are sign-extended to 64 bits here and narrowed again by decode: -1 is written as
  // eight FF bytes and reads back as -1.
  visit_fields(&p, [&](auto* field) { put_le(&out, (uint64_t)*field, 8); });
  const size_t peer_len = peer ? strlen(peer) : 0;
  put_le(&out, peer_len, 4);
  out.insert(out.end(), peer ? peer : "", (peer ? peer : "") + peer_len);
  const uint8_t* body = static_cast<const uint8_t*>(data);
  put_le(&out, len > 0 && body ? (uint64_t)len : 0, 4);
  if (len > 0 && body) out.insert(out.end(), body, body + len);
  return out;
}

// Reads bytes of the record from at on; false past its end.
struct Reader {
  const uint8_t* at;
  size_t left;
  // Once false it stays false, and later reads return 0 or null without moving, so decode can read
  // to the end and test it once.
  bool ok = true;
  uint64_t number(int bytes) {
    if (left < (size_t)bytes) ok = false;
    if (!ok) return 0;
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) value |= (uint64_t)at[i] << (8 * i);
    at += bytes;
    left -= (size_t)bytes;
    return value;
  }
  const uint8_t* bytes(size_t n) {
    if (left < n) ok = false;
    if (!ok) return nullptr;
    const uint8_t* from = at;
    at += n;
    left -= n;
    return from;
  }
};

bool decode(const uint8_t* blob, size_t len, AsideRecord* r) {
  Reader in{blob, len};
  if (in.number(1) != kVersion) return false;
  r->kind = (int32_t)in.number(1);
  r->is_last = (int32_t)in.number(1);
  memset(&r->p, 0, sizeof r->p);
  visit_fields(&r->p, [&](auto* field) { *field = (std::remove_pointer_t<decltype(field)>)in.number(8); });
  const size_t peer_len = (size_t)in.number(4);
  const uint8_t* peer = in.bytes(peer_len);
  if (peer) r->peer.assign((const char*)peer, peer_len);
  const size_t body_len = (size_t)in.number(4);
  const uint8_t* body = in.bytes(body_len);
  if (body) r->data.assign(body, body + body_len);
  return in.ok && in.left == 0 && (r->kind == ASIDE_MESSAGE || r->kind == ASIDE_STATUS);
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

// The next name of a record of the group: after its last one.
std::string next_name(MessageStore* store, uint32_t gid) {
  // max() returns one row even for a group without records, with a null name, and seq then stays
  // 0. Zero-padding makes text order equal number order: after a last name ending in 41 the next
  // ends in 42.
  const NameRange r = group_records(gid);
  const SqlArg args[] = {sql_text(r.from), sql_text(r.to)};
  sqlite3_stmt* st = sql_prepare(store, kLastName, args, 2, "next_name");
  uint64_t seq = 0;
  if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    seq = strtoull((const char*)sqlite3_column_text(st, 0) + strlen(r.from), nullptr, 10) + 1;
  sqlite3_finalize(st);
  char name[96];
  snprintf(name, sizeof name, "%s%020" PRIu64, r.from, seq);
  return name;
}

// Writes the record: 1 written, 0 the group holds it already, -1 failed.
int keep_row(MessageStore* store, uint32_t gid, const std::vector<uint8_t>& blob, const char* val) {
  const NameRange r = group_records(gid);
  const SqlArg same[] = {sql_text(r.from), sql_text(r.to), sql_blob(blob.data(), (int32_t)blob.size())};
  // The comparison covers the whole record, in waiting and released rows alike, so a repeat with
  // even one stored parameter changed counts as new. A negative count must not lead to an insert.
  const int64_t kept = sql_int64(store, kFindSame, same, 3, 0, -1);
  if (kept != 0) return kept > 0 ? 0 : -1;
  const std::string name = next_name(store, gid);
  const SqlArg row[] = {sql_text(name.c_str()), sql_text(val), sql_blob(blob.data(), (int32_t)blob.size())};
  return sql_run(store, kInsert, row, 3) == 1 ? 1 : -1;
}

struct KeptRow {
  std::string name;
  AsideRecord record;
};

// The waiting records of the group, in their order; a row that does not
// decode is dropped.
std::vector<KeptRow> waiting_rows(MessageStore* store, uint32_t gid) {
  const NameRange r = group_records(gid);
  const SqlArg args[] = {sql_text(r.from), sql_text(r.to)};
  sqlite3_stmt* st = sql_prepare(store, kListWaiting, args, 2, "waiting_rows");
  // The rows are copied out and the statement finalized before the caller updates or deletes them.
  // A row that does not decode is left out of the result; the row itself goes later by age,
  // through kDropOld.
  std::vector<KeptRow> rows;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    KeptRow row;
    row.name = (const char*)sqlite3_column_text(st, 0);
    const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
    if (blob && decode(blob, (size_t)sqlite3_column_bytes(st, 1), &row.record)) rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

std::vector<AsideRecord> released_records(MessageStore* store) {
  const NameRange r = all_records();
  const SqlArg args[] = {sql_text(r.from), sql_text(r.to)};
  sqlite3_stmt* st = sql_prepare(store, kListReleased, args, 2, "released_records");
  std::vector<AsideRecord> records;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    AsideRecord record;
    const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    if (blob && decode(blob, (size_t)sqlite3_column_bytes(st, 0), &record)) records.push_back(std::move(record));
  }
  sqlite3_finalize(st);
  return records;
}

// The groups with records waiting, each once.
std::vector<uint32_t> waiting_groups(MessageStore* store) {
  const NameRange r = all_records();
  const SqlArg args[] = {sql_text(r.from), sql_text(r.to)};
  sqlite3_stmt* st = sql_prepare(store, "select name from settings where name >= ?1 and name < ?2 and val != '0'", args,
                                 2, "waiting_groups");
  std::vector<uint32_t> gids;
  const size_t at = strlen(r.from);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const char* name = (const char*)sqlite3_column_text(st, 0);
    const uint32_t gid = name && strlen(name) > at ? (uint32_t)strtoul(name + at, nullptr, 10) : 0;
    if (gid && (gids.empty() || gids.back() != gid)) gids.push_back(gid);
  }
  sqlite3_finalize(st);
  return gids;
}

void ask_members(DBApp* app, uint32_t gid) {
  if (app->request_group_members(0, gid, 0) != 0)
    LOG_EF("group_aside", "member list of group %u not asked: asked again at the next connection\n", (unsigned)gid);
}

// Drops a waiting record (why: the reason logged).
void drop_row(MessageStore* store, uint32_t gid, const KeptRow& row, const char* why) {
  const SqlArg name = sql_text(row.name.c_str());
  sql_run(store, kDrop, &name, 1);
  LOG_EF("group_aside", "record of %llu kept aside from %s for group %u dropped: %s\n",
         (unsigned long long)row.record.p.id, row.record.peer.c_str(), (unsigned)gid, why);
}

// Runs a released record through the receive path again, its sender's
// record found and used under the account's hold.
void take_record(DBApp* app, AsideRecord* r) {
  account_call_held(app, "group_aside", 0, [&](const AccountHold* account) {
    MessageParams* p = &r->p;
    const char* peer = r->peer.empty() ? nullptr : r->peer.c_str();
    p->peer = peer ? get_peer(app, account, peer, 1) : nullptr;
    const void* data = r->data.empty() ? nullptr : r->data.data();
    if (r->kind == ASIDE_MESSAGE) app->on_message(p, peer, data, (int32_t)r->data.size());
    else app->on_message_status(p, peer, r->is_last);
    return 0;
  });
}

}  // namespace

bool group_member_known(DBApp* app, uint32_t gid, const char* peer, uint32_t uid) {
  MessageStore* store = store_in_use(app);
  if (peer_uid_is_service(app, uid) || !store || !isOpen(store)) return true;
  // Any result other than 1 counts as not known, so in doubt the record waits and is not let
  // through.
  return memberOfGroup(store, gid, peer) == 1;
}

int group_record_aside(DBApp* app, int32_t kind, uint32_t gid, const MessageParams* p, const char* peer,
                       const void* data, int32_t len, int32_t is_last) {
  const bool known = group_member_known(app, gid, peer, p->uid);
  MessageStore* store = store_in_use(app);
  const bool batch = receive_batch_mine(&app->rx_batch) != 0;
  // A known member's record is taken directly unless this batch is open and the group has rows
  // already, waiting or released; it then queues behind them. During a replay the rows are still
  // in the table, so without the aside_taking test a replayed record would be put aside again and
  // not taken.
  if (known && (app->aside_taking || !batch || !isOpen(store) || count_in(store, kCountAll, group_records(gid)) <= 0))
    return 0;
  store_read_release(store);  // a batch's checks' read ends before the write
  const int64_t kept = count_in(store, kCountAll, all_records());
  // The count covers the rows of all groups, waiting and released: with 255 kept the next record
  // is written, with 256 it is dropped. The 1 returned for a dropped record keeps the caller from
  // taking it without failing the batch.
  if (kept >= ASIDE_MAX) {
    // Logged once while the bound holds: a flood leaves one line, not one a record.
    if (!app->aside_full)
      LOG_EF("group_aside", "record of %llu from %s for group %u dropped: %d records kept aside already\n",
             (unsigned long long)p->id, peer ? peer : "", (unsigned)gid, (int)kept);
    app->aside_full = 1;
    return 1;
  }
  app->aside_full = 0;
  // Counted before the write, as afterwards the new row itself would be in the count.
  const bool first_waiting = !known && count_in(store, kCountWaiting, group_records(gid)) == 0;
  char val[24];
  snprintf(val, sizeof val, "%" PRIu64, app->now_ms());
  // A known member's record needs no list, so it is written as released from the start and taken
  // when the batch ends; for others val is the time from which their age counts.
  const int r = keep_row(store, gid, encode(kind, p, peer, data, len, is_last), known ? kReleased : val);
  if (r < 0) {
    LOG_EF("group_aside", "record of %llu from %s for group %u not kept aside: not written\n",
           (unsigned long long)p->id, peer ? peer : "", (unsigned)gid);
    return -1;
  }
  if (known) app->aside_due = 1;
  // Asks once per group, not once per record: later records find a row waiting, and a repeat gives
  // r = 0.
  if (first_waiting && r > 0) ask_members(app, gid);
  return 1;
}

void group_aside_list_came(DBApp* app, uint32_t gid, int32_t what) {
  MessageStore* store = store_in_use(app);
  if (!store || !isOpen(store)) return;
  store_read_release(store);
  int released = 0;
  // The list must be in the member table before this runs, as the records are judged by the rows
  // there. The loop walks a copy, so rows can be changed inside it.
  for (const KeptRow& row : waiting_rows(store, gid)) {
    // Tested first: once the account is out, the group's records go even if the table still holds
    // a row for their sender.
    if (what == ASIDE_LIST_OWN_OUT) {
      drop_row(store, gid, row, "the account is no member of the group");
    } else if (memberOfGroup(store, gid, row.record.peer.c_str()) == 1) {
      const SqlArg name = sql_text(row.name.c_str());
      released += sql_run(store, kRelease, &name, 1) > 0;
    } else if (what == ASIDE_LIST_WHOLE) {
      drop_row(store, gid, row, "no member");
    }
  }
  if (released == 0) return;
  if (receive_batch_mine(&app->rx_batch)) app->aside_due = 1;
  else group_aside_take(app);
}

void group_aside_take(DBApp* app) {
  // A replay runs the receive path, which may lead back here; the rows being replayed are still
  // marked released and would be read a second time.
  if (app->aside_taking) return;
  if (receive_batch_mine(&app->rx_batch)) {
    app->aside_due = 1;  // taken at the end of the batch under way
    return;
  }
  app->aside_due = 0;
  MessageStore* store = store_hold(app);
  std::vector<AsideRecord> records;
  if (store && isOpen(store)) records = released_records(store);
  if (!records.empty()) {
    app->aside_taking = 1;
    app->batch_begin();
    for (AsideRecord& r : records) take_record(app, &r);
    const bool stored = app->batch_end() == 0;
    app->aside_taking = 0;
    // A record the batch could not store stays, and is taken again at the
    // next connection.
    const NameRange all = all_records();
    const SqlArg args[] = {sql_text(all.from), sql_text(all.to)};
    // The delete goes by val, not by the names read above, so no row may become released between
    // that read and this line.
    if (stored) sql_run(store, kDropReleased, args, 2);
  }
  store_let_go(app, store);
}

void group_aside_online(DBApp* app) {
  MessageStore* store = store_hold(app);
  if (store && isOpen(store)) {
    const NameRange all = all_records();
    const uint64_t now = app->now_ms();
    // The test keeps the unsigned subtraction from wrapping. ASIDE_KEEP_MS is 604800000, so at now
    // = 1000000000 rows kept before 395200000 go; while now is below the limit the cutoff is 0 and
    // no row goes.
    const SqlArg args[] = {sql_text(all.from), sql_text(all.to),
                           sql_int(now > ASIDE_KEEP_MS ? (int64_t)(now - ASIDE_KEEP_MS) : 0)};
    const int dropped = sql_run(store, kDropOld, args, 3);
    if (dropped > 0) LOG_EF("group_aside", "%d records kept aside dropped: no member list came for them\n", dropped);
    group_aside_take(app);
    for (uint32_t gid : waiting_groups(store)) ask_members(app, gid);
  }
  store_let_go(app, store);
}
