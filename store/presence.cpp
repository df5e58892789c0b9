// Presence and activity of contacts (store/presence.h): DBApp's presence
// queries, the presence that arrives in messages, statuses and code 38, the
// subscription to it and the three peer timers.
#include "store/presence.h"

#include <cstring>

#include "engine/dispatch.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/records.h"
#include "engine/worker.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/contact_checks.h"
#include "store/contacts_store.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store/reltime.h"
#include "store/rich.h"
#include "store/send.h"
#include "store/synced_store.h"

namespace {

constexpr uint64_t kNotStored = 0x4ull;  // flag bit 2: sent without a row (presence items are)
// Values of get_presence_class, read by request_answer_rule. Its switch has no case for
// kClassAnswerAll: 0 and any value not listed here reach the default and are answered.
constexpr uint8_t kClassAnswerAll = 0;
constexpr uint8_t kClassSyncedOnly = 1;
constexpr uint8_t kClassNoAnswer = 2;
constexpr uint8_t kClassIgnore = 3;
// notify_presence compares the stored mark with the presence type itself, so these two must stay
// equal to PRESENCE_ONLINE and PRESENCE_OFFLINE. A mark of 0 lets the next report of either kind
// through.
constexpr uint8_t kNotifiedOnline = 1;
constexpr uint8_t kNotifiedOffline = 2;

bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

const char* entry_address(const PeerEntry* e) { return (const char*)e->address.data; }

// The mark is read and written atomically because notify_presence uses it without presence_lock,
// while apply_presence_item resets it with the lock held.
uint8_t notified(const PeerEntry* e) { return __atomic_load_n(&e->presence_notified, __ATOMIC_RELAXED); }
void set_notified(PeerEntry* e, uint8_t v) { __atomic_store_n(&e->presence_notified, v, __ATOMIC_RELAXED); }

// Stops the timed activity's timer and clears it; presence_lock held. 1
// when one ran.
int end_timed_locked(DBApp* app, PeerEntry* e) {
  if (!e->timed_active) return 0;
  activity_timer_clear(app, &e->timed_timer);
  // timed_gid keeps its value, so a caller can still read which conversation the ended activity
  // belonged to and name it in the PRESENCE_TIMED_END report.
  e->timed_active = 0;
  return 1;
}

// Arms the renewal timer to fire PRESENCE_RENEW_BEFORE_MS before the
// subscription ends (not for one ending within PRESENCE_RENEW_MIN_MS);
// presence_lock held. now 0: the clock.
void rearm_online_timer(DBApp* app, PeerEntry* e, uint64_t now) {
  if (!now) now = app->now_ms();
  // This test also keeps the unsigned subtraction below from wrapping, as long as
  // PRESENCE_RENEW_MIN_MS is not smaller than PRESENCE_RENEW_BEFORE_MS.
  if (e->online_until_ms < now + PRESENCE_RENEW_MIN_MS) return;
  activity_timer_set(app, (int64_t)(e->online_until_ms - now - PRESENCE_RENEW_BEFORE_MS), &e->presence_timer,
                     PEER_TIMER_KIND, PEER_TIMER_PRESENCE);
}

// The store's online expiry of a contact whose expiry is not known yet,
// with the renewal timer for it.
void load_online_expiry(DBApp* app, PeerEntry* e) {
  // The lock is held for the test and again for the assignment, but not during the database read
  // between them, so a slow read does not hold up other users of the presence fields.
  mutex_lock(&app->presence_lock);
  const bool unknown = e->online_until_ms == 0;
  mutex_unlock(&app->presence_lock);
  if (!unknown || !store_open(app)) return;
  const uint64_t until = getOnlineExpiry(store_in_use(app), entry_address(e), 0);
  if (!until) return;
  mutex_lock(&app->presence_lock);
  // Tested again because another thread may have set an expiry while the store was read; a value
  // that came from the peer must not be replaced by the stored one.
  if (e->online_until_ms == 0) {
    e->online_until_ms = until;
    rearm_online_timer(app, e, 0);
  }
  mutex_unlock(&app->presence_lock);
}

// Whether a request for the own presence from address is answered: -1 the
// item is ignored, 0 not answered (the item goes on), 1 answered.
int request_answer_rule(DBApp* app, const char* address) {
  switch (app->get_presence_class()) {
    case kClassIgnore: return -1;
    case kClassNoAnswer: return 0;
    // With the store closed the sync flag cannot be read, and the request is ignored like one from
    // a contact without the flag.
    case kClassSyncedOnly: return store_open(app) && hasSyncFlag1(store_in_use(app), address) ? 1 : -1;
    default: return 1;
  }
}

// Answers a presence request with the own state. 1 when online (the item
// goes on), 0 when offline (it stops here).
int answer_request(DBApp* app, const char* address) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  if (is_presence_online(app, 1)) {
    app->send_presence(&p, address, PRESENCE_ONLINE, 1, 0);
    return 1;
  }
  app->send_presence(&p, address, PRESENCE_OFFLINE, 0, 0);
  return 0;
}

// Steps 4 and 5 of a presence item for the entry. 1 when it is reported
// (with *type and *value possibly changed), 0 when not.
int apply_presence_item(DBApp* app, MessageParams* p, PeerEntry* e, uint32_t* type, uint32_t* value,
                        uint32_t interval) {
  const uint64_t now = app->now_ms();
  const bool on_off = *type == PRESENCE_ONLINE || *type == PRESENCE_OFFLINE;
  if (on_off) {
    // The own presence goes to this contact again.
    mutex_lock(&app->cache_lock);
    // Forgetting what was last sent makes the own state count as unsent for this contact.
    // cache_lock is released before presence_lock is taken, so the two are not nested here.
    e->sent_presence_type = 0;
    e->sent_presence_ms = 0;
    mutex_unlock(&app->cache_lock);
  }
  int report = 1;
  mutex_lock(&app->presence_lock);
  if (on_off) {
    e->last_seen_ms = now;
    e->presence_ms = now;
    set_notified(e, 0);
    // The item states the contact's presence outright, so a pending offline check has nothing left
    // to find out.
    activity_timer_clear(app, &e->offline_timer);
  }
  switch (*type) {
    case PRESENCE_ONLINE:
    case PRESENCE_OFFLINE:
      // An online item whose value is PRESENCE_VALUE_OFFLINE does not take this branch: it runs
      // the offline steps below, though its type is reported unchanged.
      if (*type == PRESENCE_ONLINE && *value != PRESENCE_VALUE_OFFLINE) {
        e->online = 1;
        break;
      }
      end_timed_locked(app, e);
      e->online = 0;
      e->active = 0;
      __atomic_store_n(&e->last_tx_ms, __atomic_load_n(&e->prev_tx_ms, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
      break;
    case PRESENCE_ACTIVITY:
      e->online = 1;
      e->active = 1;
      e->activity_gid = p->groupid;
      break;
    case PRESENCE_ACTIVITY_END:
      end_timed_locked(app, e);
      e->active = 0;
      e->activity_gid = 0;
      break;
    case PRESENCE_TIMED: {
      // Read before the flag is set: a repeat of a running timed activity moves its start, end and
      // timer but is not reported again.
      const bool ran = e->timed_active != 0;
      // The longer of the two times wins, both in milliseconds: an interval of 3000 with
      // min_activity 5000 ends the activity at now + 5000, an interval of 8000 at now + 8000.
      const uint64_t duration = interval > app->min_activity ? interval : app->min_activity;
      e->timed_active = 1;
      e->timed_gid = p->groupid;
      e->online = 1;
      e->active = 1;
      e->timed_start_ms = now;
      e->timed_end_ms = now + duration;
      activity_timer_set(app, (int64_t)duration, &e->timed_timer, PEER_TIMER_KIND, PEER_TIMER_TIMED);
      if (ran) report = 0;
      break;
    }
    case PRESENCE_TIMED_END: end_timed_locked(app, e); break;
    case PRESENCE_REQUEST:
      // A request with another value changes nothing in the entry and is reported as it came.
      if (*value != PRESENCE_VALUE_ASK) break;
      // A request that came this far: its sender is online.
      *type = PRESENCE_ONLINE;
      *value = 0;
      // The rewritten type and value reach the application through process_presence, but just when
      // the contact was not already online. on_off was worked out from the original type, so
      // last_seen_ms stays untouched here.
      if (e->online) report = 0;
      e->online = 1;
      break;
    default: break;
  }
  mutex_unlock(&app->presence_lock);
  return report;
}

// The renewal timer: the subscription is renewed while a read session is
// open on the contact or it sent a message within PRESENCE_INTEREST_MS;
// otherwise the application lost interest in it.
void renew_subscription(DBApp* app, PeerEntry* e) {
  if (!app->is_logged_in()) return;
  mutex_lock(&app->rs_lock);
  const bool session = e->rs_open != 0;
  mutex_unlock(&app->rs_lock);
  const uint64_t now = app->now_ms();
  const uint64_t last_rx = __atomic_load_n(&e->last_rx_ms, __ATOMIC_RELAXED);
  // A receive time later than now counts as no interest; without that test the unsigned difference
  // would wrap.
  if (!session && (last_rx > now || now - last_rx > PRESENCE_INTEREST_MS)) {
    PeerEntry* expected = e;
    // Cleared only if it still names this contact: is_online may have put another one there
    // meanwhile, and that one must stay.
    app->current_contact.compare_exchange_strong(expected, nullptr);
    return;
  }
  // request_presence applies its own limits and may still decide not to ask.
  request_presence(app, e);
}

// The offline check after the subscription ended.
void check_offline(DBApp* app, PeerEntry* e) {
  const uint64_t now = app->now_ms();
  mutex_lock(&app->presence_lock);
  // An entry already offline, or a lost login, leads straight to the report; notify_presence drops
  // it when offline was the last state told.
  bool offline = !e->online || !app->is_logged_in();
  if (!offline) {
    const bool stale = e->last_seen_ms < app->online_since_ms.load() || e->online_until_ms <= now;
    // now > last_seen_ms guards the subtraction. With online_window 60000 and a contact last seen
    // at 100000, a stale entry is still online at 160000 and offline from 160001.
    offline = stale && now > e->last_seen_ms && now - e->last_seen_ms > app->online_window;
  }
  mutex_unlock(&app->presence_lock);
  if (offline) notify_presence_type(app, e, PRESENCE_OFFLINE, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void notify_presence(DBApp* app, MessageParams* p, PeerEntry* e, uint32_t type, uint32_t value, int32_t force) {
  // update_presence comes here for each newer sign of life, so without this test the application
  // would hear "online" again with every message of an online contact. process_presence passes
  // force, because apply_presence_item has already decided what is reported.
  if (!force && (type == PRESENCE_ONLINE || type == PRESENCE_OFFLINE) && notified(e) == type) return;
  // Activity implies online, so an unforced online report right after it is dropped as a repeat.
  // The mark is set even when there is no listener.
  if (type == PRESENCE_ONLINE || type == PRESENCE_ACTIVITY) set_notified(e, kNotifiedOnline);
  else if (type == PRESENCE_OFFLINE) set_notified(e, kNotifiedOffline);
  set_message_date(p);
  if (app->app_notify) app->app_notify->on_presence(p, entry_address(e), (int32_t)type, (int32_t)value);
}

void notify_presence_type(DBApp* app, PeerEntry* e, uint32_t type, uint32_t value, uint32_t gid) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = gid;
  notify_presence(app, &p, e, type, value, 0);
}

// ---------------------------------------------------------------------------
// Presence items, marks and code 38
// ---------------------------------------------------------------------------

int32_t process_presence(DBApp* app, MessageParams* p, const char* address, uint32_t type, uint32_t value,
                         uint32_t interval) {
  return account_call_held(app, "presence", 0, [&](const AccountHold* account) -> int32_t {
    // Requests for the own presence are handled in direct conversations only; one that names a
    // group is dropped before anything is answered.
    if (type == PRESENCE_REQUEST && p->groupid) return 0;
    if (type == PRESENCE_REQUEST && value == PRESENCE_VALUE_ASK) {
      const int rule = request_answer_rule(app, address);
      if (rule < 0) return 0;
      // Rule 0 skips the answer and goes on to the entry. With rule 1 the item goes on only when
      // the own state sent was online.
      if (rule > 0 && !answer_request(app, address)) return 0;
    }
    PeerEntry* e = get_peer(app, account, address, 1);
    if (!e) {
      // Without an entry there is no state to update or compare, so the item is passed on as it
      // came.
      if (app->app_notify) app->app_notify->on_presence(p, address, (int32_t)type, (int32_t)value);
      return 0;
    }
    if (apply_presence_item(app, p, e, &type, &value, interval)) notify_presence(app, p, e, type, value, 1);
    return 0;
  });
}

int32_t message_is_presence_item(const MessageParams* p, const void* data, int32_t len) {
  // Both flag bits must be set. Testing them first spares ordinary messages the decoding below.
  if ((p->flags & (MSG_FLAG_RICH | kNotStored)) != (MSG_FLAG_RICH | kNotStored) || !data || len <= 0) return 0;
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  // A decoded item that also acknowledges a message id is not treated as presence alone.
  return rich_decode((const uint8_t*)data, len, &rich) == 0 && rich.has_presence && !rich.acked_mid ? 1 : 0;
}

void update_presence_from_message(DBApp* app, MessageParams* p, PeerEntry* e, int32_t presence_item) {
  // Only fresh messages say something about the contact now; an old one delivered late must not
  // bring it online.
  if (!e || !p->fresh) return;
  // An ordinary message ends a running timed activity, which is then reported as ended. Presence
  // items are left out because apply_presence_item starts and ends the activity for them.
  if (!presence_item) {
    mutex_lock(&app->presence_lock);
    const int ended = end_timed_locked(app, e);
    const uint32_t gid = e->timed_gid;
    mutex_unlock(&app->presence_lock);
    if (ended) notify_presence_type(app, e, PRESENCE_TIMED_END, 0, gid);
  }
  // activity is the number of seconds since the contact was active and takes precedence;
  // fresh_online alone counts as seen 0 seconds ago, which is online.
  if (p->activity) update_presence(app, e, p->groupid, p->when, p->activity, 0);
  else if (p->fresh_online) update_presence(app, e, p->groupid, p->when, 0, 0);
}

// Merges one sign of life: seconds is how long ago the contact was seen (0: online now),
// duration_s the length of a granted subscription counted from time_ms (0: none). Entry fields
// change under presence_lock; the database writes and the report follow after it is released,
// using copies taken inside.
void update_presence(DBApp* app, PeerEntry* e, uint32_t gid, uint64_t time_ms, uint32_t seconds, uint32_t duration_s) {
  const uint64_t now = app->now_ms();
  bool save_expiry = false;
  mutex_lock(&app->presence_lock);
  e->presence_ms = now;
  if (duration_s) {
    // A time_ms of 500000 with 300 seconds gives 800000. If that has already passed, the entry
    // keeps it, but it is neither saved nor given a renewal timer.
    e->online_until_ms = time_ms + (uint64_t)duration_s * 1000;
    if (e->online_until_ms > now) {
      save_expiry = true;
      rearm_online_timer(app, e, now);
    }
  }
  const uint64_t until = e->online_until_ms;
  bool forced = false;
  uint64_t seen = 0;
  bool newer = true;
  if (seconds == PRESENCE_SEEN_UNKNOWN) {
    e->online = 0;
    // 1 stands for "asked, nothing known" and differs from 0, which makes contact_last_seen read
    // the store.
    e->last_seen_ms = 1;
    forced = true;
  } else {
    const uint64_t ago = (uint64_t)seconds * 1000;
    // At now 1000000, 30 seconds give 970000. If the entry already holds 980000, the news is older
    // and neither the online state nor the stored time changes. A span reaching before the clock's
    // zero gives 0.
    seen = ago < now ? now - ago : 0;
    if (seen <= e->last_seen_ms) newer = false;
    else e->last_seen_ms = seen;
  }
  bool write_seen = false;
  if (newer) {
    // Writes to the contact's row are spaced out, so the stored time may lag behind last_seen_ms;
    // an unknown time is written at once.
    write_seen = forced || now - e->lastseen_saved_ms > PRESENCE_LASTSEEN_SAVE_MS;
    if (write_seen) e->lastseen_saved_ms = now;
    e->online = seconds == 0 ? 1 : 0;
    // Without a running subscription, the contact may go offline unannounced, so a check is set.
    // The extra time lets it run after online_window has fully passed, as check_offline requires.
    if (until <= now && e->online)
      activity_timer_set(app, (int64_t)(app->online_window + PRESENCE_OFFLINE_CHECK_EXTRA_MS), &e->offline_timer,
                         PEER_TIMER_KIND, PEER_TIMER_OFFLINE);
  }
  const uint8_t online = e->online;
  mutex_unlock(&app->presence_lock);

  if (store_open(app)) {
    if (save_expiry) setOnlineExpiry(store_in_use(app), entry_address(e), until);
    if (write_seen) setLastSeen(store_in_use(app), entry_address(e), gid, seen);
  }
  if (newer) notify_presence_type(app, e, online ? PRESENCE_ONLINE : PRESENCE_OFFLINE, 0);
}

void update_presence_by_address(DBApp* app, const char* address, uint32_t gid, uint64_t time_ms, uint32_t seconds) {
  account_call_held(app, "presence", 0, [&](const AccountHold* account) -> int {
    PeerEntry* e = get_peer(app, account, address, 1);
    if (e) update_presence(app, e, gid, time_ms, seconds, 0);
    return 0;
  });
}

int32_t process_presence_info(DBApp* app, uint64_t when, const void* body, int32_t len, uint64_t value) {
  return account_call_held(app, "presence", 0, [&](const AccountHold* account) -> int32_t {
    // The body carries no terminating NUL; refusing a length of PRESENCE_ADDRESS_MAX or more
    // leaves room for the one added below.
    if (!body || len <= 0 || (uint64_t)len >= PRESENCE_ADDRESS_MAX) return 0;
    char address[PRESENCE_ADDRESS_MAX];
    memcpy(address, body, (size_t)len);
    address[len] = 0;
    PeerEntry* e = get_peer(app, account, address, 1);
    // The low 32 bits of value are the seconds since the contact was seen, the high 32 bits the
    // subscription's seconds: 0x0000012C00000005 means seen 5 seconds ago, subscribed for 300.
    if (e) update_presence(app, e, 0, when, (uint32_t)value, (uint32_t)(value >> 32));
    return 0;
  });
}

// ---------------------------------------------------------------------------
// The subscription
// ---------------------------------------------------------------------------

void request_presence(DBApp* app, PeerEntry* e) {
  const uint64_t now = app->now_ms();
  const uint64_t since = app->online_since_ms.load();
  uint32_t refresh = 0;
  mutex_lock(&app->presence_lock);
  bool ask = true;
  // A subscription with more than the margin left is refreshed, and only if nothing was asked or
  // heard on this connection; otherwise a new one is requested.
  if (now + PRESENCE_REFRESH_MARGIN_MS < e->online_until_ms) {
    // Something was asked or heard since the connection came up: nothing to do.
    if (e->asked_ms >= since || e->presence_ms >= since || e->last_seen_ms >= since) ask = false;
    refresh = 1;
  }
  // The minimum gap between two requests holds for refreshes too. An asked_ms of 0 means never
  // asked, and one later than now does not block.
  if (ask && e->asked_ms && now >= e->asked_ms && now - e->asked_ms < PRESENCE_ASK_GAP_MS) ask = false;
  if (ask) {
    // Set under the lock before the request goes out, so a second thread arriving now meets the
    // gap and does not send another.
    e->asked_ms = now;
    if (!refresh) e->subscribed_ms = now;
  }
  mutex_unlock(&app->presence_lock);
  if (!ask) return;
  Blob item = e->address;
  app->subscribe_presence(&item, 1, 0, 0, 1, app->presence_duration / 1000, refresh);
}

void clear_online(DBApp* app, PeerEntry* e) {
  Blob item = e->address;
  app->subscribe_presence(&item, 1, 0, 0, 1, 0, 8);
  mutex_lock(&app->presence_lock);
  // 0 reads as "not known yet" in load_online_expiry, so the stored expiry is cleared as well
  // below; otherwise the next is_online would bring the old one back.
  e->online_until_ms = 0;
  activity_timer_clear(app, &e->presence_timer);
  mutex_unlock(&app->presence_lock);
  if (store_open(app)) setOnlineExpiry(store_in_use(app), entry_address(e), 0);
}

// ---------------------------------------------------------------------------
// Queries (application threads) and timers (the worker)
// ---------------------------------------------------------------------------

uint64_t contact_last_seen(DBApp* app, PeerEntry* e, int32_t load) {
  // is_online takes presence_lock itself, so it must not be held here. The call may also renew the
  // subscription.
  if (app->is_online(entry_address(e))) return app->now_ms();
  mutex_lock(&app->presence_lock);
  uint64_t seen = e->last_seen_ms;
  mutex_unlock(&app->presence_lock);
  if (seen == 0 && load && store_open(app)) {
    uint64_t stored = getLastSeen(store_in_use(app), entry_address(e));
    // A contact without a stored time gets 1, so later calls do not read the store again; the
    // return below turns that mark into 0.
    if (stored == 0) stored = 1;
    mutex_lock(&app->presence_lock);
    if (e->last_seen_ms == 0) e->last_seen_ms = stored;
    seen = e->last_seen_ms;
    mutex_unlock(&app->presence_lock);
  }
  return seen > 2 ? seen : 0;
}

// The calls below find a contact's record of the installed account: each
// holds the account (engine/holds.h), as a switch frees the records, and
// keeps no record past its return.
int32_t DBApp::is_online(const char* address) {
  return account_call_held(this, "is_online", (int32_t)0, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore*) {
      if (str_is_blank(address)) return 0;
      // Offline or in the background nothing is known to be current, so the answer is 0 and no
      // subscription is requested.
      if (CAPI::conn_status.load() != CONN_ONLINE || !is_foreground()) return 0;
      PeerEntry* e = get_peer(this, account, address, 1);
      if (!e) {
        LOG_BUG("is_online", "address not found\n");
        return 0;
      }
      const uint32_t uid = peer_uid(e);
      if (uid && is_own_uid(uid)) return 1;
      if (uid && uid == get_system_uid()) return 0;
      if (is_blocked(this, e) || !check_permission(this, nullptr, e)) return 0;
      current_contact = e;  // the account's end clears it, after this hold
      // Must come before request_presence, which decides from online_until_ms whether to refresh a
      // subscription or ask for a new one.
      load_online_expiry(this, e);
      request_presence(this, e);
      const uint64_t now = now_ms();
      mutex_lock(&presence_lock);
      int32_t online = e->online;
      // While the subscription runs, the flag is taken as it is. After it ends, the contact must
      // have been seen on this connection and within the window: with online_window 60000, seen 50
      // seconds ago gives 1, 70 seconds ago 0.
      if (now >= e->online_until_ms && online)
        online = e->last_seen_ms > online_since_ms.load() && now - e->last_seen_ms < online_window ? 1 : 0;
      mutex_unlock(&presence_lock);
      return online;
    });
  });
}

uint64_t DBApp::last_seen(const char* address) {
  return account_call_held(this, "last_seen", (uint64_t)0, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore*) -> uint64_t {
      PeerEntry* e = get_peer(this, account, address, 1);
      // contact_last_seen calls is_online, which enters the account hold and store_call a second
      // time on this thread, so both must allow nesting.
      return e ? contact_last_seen(this, e, 1) : 0;
    });
  });
}

int32_t DBApp::has_activity(const char* address, uint32_t gid) {
  return account_call_held(this, "has_activity", (int32_t)0, [&](const AccountHold* account) {
    PeerEntry* e = get_peer(this, account, address, 1);
    if (!e) return 0;
    mutex_lock(&presence_lock);
    // The group must match exactly: activity in a group does not show in the direct conversation,
    // which has gid 0.
    const int32_t r = e->online && e->active && e->activity_gid == gid ? 1 : 0;
    mutex_unlock(&presence_lock);
    return r;
  });
}

int32_t DBApp::in_activity(const char* address, uint32_t gid) {
  return account_call_held(this, "in_activity", (int32_t)0, [&](const AccountHold* account) {
    PeerEntry* e = get_peer(this, account, address, 1);
    if (!e) return 0;
    const uint64_t now = now_ms();
    mutex_lock(&presence_lock);
    int32_t r = 0;
    // The end time is compared as well as the flag, so an activity whose timer fires late has
    // already ended here. One started before the current connection does not count.
    if (e->timed_active && e->online && e->timed_end_ms >= now)
      r = e->timed_start_ms > online_since_ms.load() && e->timed_gid == gid ? 1 : 0;
    mutex_unlock(&presence_lock);
    return r;
  });
}

int32_t DBApp::on_activity_timeout(void* owner, int32_t sub_kind) {
  // Handled before owner is looked at, as the resend timer needs no peer entry.
  if (sub_kind == SEND_TIMER_RESEND) {
    send_resend_due(this);
    return 0;
  }
  PeerEntry* e = static_cast<PeerEntry*>(owner);
  if (!e) {
    LOG_BUG("on_activity_timeout", "on_activity_timeout NULL\n");
    return 0;
  }
  switch (sub_kind) {
    case PEER_TIMER_TIMED: {
      mutex_lock(&presence_lock);
      // The timer has just fired, so only the flag is cleared, without stopping the timer as
      // end_timed_locked does.
      e->timed_active = 0;
      const uint32_t gid = e->timed_gid;
      mutex_unlock(&presence_lock);
      notify_presence_type(this, e, PRESENCE_TIMED_END, 0, gid);
      break;
    }
    case PEER_TIMER_OFFLINE: check_offline(this, e); break;
    case PEER_TIMER_PRESENCE: renew_subscription(this, e); break;
    default: break;
  }
  return 0;
}
