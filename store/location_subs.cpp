// The lsubs table: location-sharing subscriptions.
#include "store/location_subs.h"

#include "engine/capi.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/dbapp.h"
#include "store/message_store.h"

namespace {

constexpr const char* kFn = "setLocationSubscription";

// The peer's row while it is active.
struct ActiveRow {
  uint32_t dl, dh;
  int64_t ets;
};

// A peer's share writes its row unless the row is an active subscription of
// this account (f is written only by subscriptions): the share then leaves
// it as it is. A share that replaces an ended subscription drops its bounds.
int share(MessageStore* store, const char* peer, uint32_t distance, uint32_t duration, uint32_t now) {
  SqlArg args[] = {sql_text(peer), sql_int(distance), sql_int(now), sql_int(now), sql_int((int64_t)now + duration),
                   sql_int(now)};
  sql_run(store,
          "insert into lsubs (peer,dl,ts,rts,ets) VALUES (?,?,?,?,?) on conflict do update set "
          "dl=excluded.dl,dh=null,f=null,rts=excluded.rts,ets=excluded.ets where lsubs.f is null or lsubs.ets <= ?",
          args, 6);
  return 0;
}

// A peer ends its share: its share row goes, never a subscription of this account.
int end_share(MessageStore* store, const char* peer) {
  SqlArg args[] = {sql_text(peer)};
  int rv = sql_run(store, "delete from lsubs where peer=? and f is null", args, 1);
  LOG_D(kFn, "setLocationSubscription: cancel rv %d\n", rv);
  return rv > 0 ? 0 : -1;
}

int cancel(MessageStore* store, const char* peer) {
  SqlArg args[] = {sql_text(peer)};
  int rv = sql_run(store, "delete from lsubs where peer=?", args, 1);
  LOG_D(kFn, "setLocationSubscription: cancel rv %d\n", rv);
  return rv > 0 ? 0 : -1;
}

// 1 with *row filled when the peer has an active row (subscription: an
// active subscription of this account; a peer's share is none), else 0.
int read_active(MessageStore* store, const char* peer, uint32_t now, int subscription, ActiveRow* row) {
  SqlArg args[] = {sql_text(peer), sql_int(now)};
  const char* sql = subscription ? "select dl, dh, ts, rts, ets from lsubs where peer=? and ets > ? and f is not null"
                                 : "select dl, dh, ts, rts, ets from lsubs where peer=? and ets > ?";
  sqlite3_stmt* st = sql_prepare(store, sql, args, 2, kFn);
  if (!st) return 0;
  int changed = 0;
  int found = store_step(store, st, &changed) == SQLITE_ROW;
  if (found) {
    row->dl = (uint32_t)sqlite3_column_int64(st, 0);
    row->dh = (uint32_t)sqlite3_column_int64(st, 1);
    row->ets = sqlite3_column_int64(st, 4);
  }
  sqlite3_finalize(st);
  return found;
}

int check(MessageStore* store, const char* peer, uint32_t distance, const ActiveRow* row, uint32_t now) {
  SqlArg args[] = {sql_int(now), sql_text(peer), sql_int(now)};
  sql_run(store, "update lsubs set rts=? where peer=? and ets > ?", args, 3);
  return distance < row->dl || (row->dh > 0 && distance > row->dh) ? 1 : 0;
}

// Seconds an active row has left; rows written before durations were bounded
// may end further ahead than an int reaches.
int seconds_left(const ActiveRow* row, uint32_t now) {
  int64_t left = row->ets - (int64_t)now;
  return left > INT32_MAX ? INT32_MAX : (int)left;
}

// Purges the ended rows; 1 when max_subs or more of this account's
// subscriptions to other peers are active (peers' shares do not count).
int limit_reached(MessageStore* store, const char* peer, uint32_t max_subs, uint32_t now) {
  SqlArg ended[] = {sql_int(now)};
  sql_run(store, "delete from lsubs where ets < ?", ended, 1);
  SqlArg args[] = {sql_text(peer), sql_int(now)};
  int64_t count = sql_int64(store, "select count(*) from lsubs where peer!=? and ets > ? and f is not null", args, 2, 0,
                            0);
  if (count < (int64_t)max_subs) return 0;
  LOG_D(kFn, "setLocationSubscription: max count reached count %d max %u\n", (int)count, max_subs);
  return 1;
}

// Written over a peer's share row too: the row becomes this account's
// subscription, which the end of the peer's share leaves in place. rts,
// when a location was last received, stays.
int subscribe(MessageStore* store, const char* peer, uint32_t distance, uint32_t duration, uint32_t now) {
  SqlArg args[] = {sql_text(peer), sql_int(distance), sql_int(now), sql_int((int64_t)now + duration)};
  sql_run(store,
          "insert into lsubs (peer,dl,dh,f,ts,ets) VALUES (?,0,?,0,?,?) on conflict do update set "
          "dl=excluded.dl,dh=excluded.dh,f=excluded.f,ts=excluded.ts,ets=excluded.ets",
          args, 4);
  return 0;
}

}  // namespace

int setLocationSubscription(MessageStore* store, int32_t type, const char* peer, uint32_t distance, uint32_t duration,
                            uint32_t max_subs) {
  LOG_D(kFn, "setLocationSubscription: type %d peer %s distance %u duration %u maxsubs %u\n", type, peer ? peer : "",
        distance, duration, max_subs);
  if (str_is_blank(peer) || !isOpen(store)) return -1;
  uint32_t now = (uint32_t)engine_clock_s();
  if (duration > LSUB_MAX_DURATION_S) duration = LSUB_MAX_DURATION_S;
  if (type == LSUB_SHARE) return duration ? share(store, peer, distance, duration, now) : end_share(store, peer);
  if (type == LSUB_CANCEL) return cancel(store, peer);
  ActiveRow row = {0, 0, 0};
  int active = read_active(store, peer, now, type != LSUB_CHECK, &row);
  if (type == LSUB_CHECK) return active ? check(store, peer, distance, &row, now) : -1;
  if (active) {
    LOG_D(kFn, "setLocationSubscription: location subscription is active\n");
    return seconds_left(&row, now);
  }
  if (limit_reached(store, peer, max_subs, now)) return -1;
  if (type == LSUB_QUERY) return 0;
  return subscribe(store, peer, distance, duration, now);
}

int32_t DBApp::subscribe_location(int32_t type, const char* address, uint32_t distance_m, uint32_t duration_s,
                                  uint32_t max_subscriptions) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    return setLocationSubscription(held, type, address, distance_m, duration_s, max_subscriptions);
  });
}
