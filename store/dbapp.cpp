// DBApp: construction, the upper listener, opening the database, the
// periodic clean-up and the entry point.
#include "store/dbapp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/account.h"
#include "engine/holds.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/backup.h"
#include "store/file_updates.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/read_session.h"
#include "store/receive.h"
#include "store/reltime.h"
#include "store/send.h"
#include "store/settings_store.h"
#include "store/status_history.h"
#include "store/uid_map.h"

DBApp::DBApp(const char* data_folder, int32_t buffer_size)
    : INotify(),
      CAPI(data_folder, buffer_size),
      app_notify(nullptr),
      store_slot(),
      store_life_lock(),
      worker_in_turn(0),
      turn_retired(nullptr),
      store_wanted(0),
      resend_started(0),
      pending(0),
      cleanup_count(0),
      last_received_ms(0),
      first_sync_ms(0),
      recent_sends(),
      cache_lock(),
      send_lock(),
      sync_lock(),
      rs_lock(),
      held_back(0),
      handed(),
      status_owed(),
      resend_asked(),
      resend_timer(),
      owed_aside(),
      owed_aside_uid(0),
      owed_aside_path(nullptr),
      previews(),
      resend_stopped(0),
      permissions(0xffffffffu),
      state(nullptr),
      sync_skip_id(0),
      sync_skip_until(0),
      sync_enabled(1),
      ids_lock(),
      recent_ids(),
      read_sessions(nullptr),
      current_contact(nullptr),
      presence_lock(),
      edit_window(DBAPP_EDIT_WINDOW_S),
      remote_ops(DBAPP_REMOTE_OPS),
      presence_duration(DBAPP_PRESENCE_DURATION_MS),
      min_activity(DBAPP_MIN_ACTIVITY_MS),
      online_window(DBAPP_ONLINE_WINDOW_MS),
      online_since_ms(0),
      sync_last_row(0),
      sync_explicit(0),
      sync_deferred(0),
      sync_building(0),
      sync_deferred_positions(0),
      sync_requests(0),
      members_gid(0),
      rx_batch(),
      aside_due(0),
      aside_taking(0),
      aside_full(0) {
  mutex_init(&store_life_lock);
  mutex_init(&cache_lock);
  mutex_init(&send_lock);
  mutex_init(&sync_lock);
  mutex_init(&rs_lock);
  mutex_init(&ids_lock);
  mutex_init(&presence_lock);
  // The engine's own body: the override below keeps the application's
  // listener instead of entering it in the table.
  CAPI::add_listener(0, static_cast<INotify*>(this), 1);
  library_listener = static_cast<INotify*>(this);
  state = get_session_state();
  sent_cache_clear(this);
  read_sessions = new (std::nothrow) LockedList();
  if (read_sessions) read_sessions->init();
  else init_failed = 1;
  if (handed.init() != 0) init_failed = 1;
  if (status_owed.init() != 0) init_failed = 1;
  if (resend_asked.init() != 0) init_failed = 1;
  if (previews.init() != 0) init_failed = 1;
  resend_timer.owner = this;
  resend_timer.kind = PEER_TIMER_KIND;
  resend_timer.sub_kind = SEND_TIMER_RESEND;
  if (owed_aside.init() != 0) init_failed = 1;
}

DBApp::~DBApp() {
  // The service threads call the listener, this object: they end first.
  engine_end_services(this);
  timers.stop(&resend_timer);
  store_replace(this, nullptr);
  DBApp::worker_turn(0);          // the worker has ended: what its turn kept closes
  read_sessions_close_all(this);  // the sessions the application left open end with it
  delete read_sessions;
  read_sessions = nullptr;
  receive_batch_free(&rx_batch);
  handed.destroy();
  status_owed.destroy();
  resend_asked.destroy();
  previews.destroy();
  owed_aside.destroy();
  free(owed_aside_path);
}

int32_t DBApp::add_listener(int32_t, INotify* listener, int32_t) {
  app_notify = listener;
  return 0;
}

// The only code that reads or writes the store slot's field.
struct StoreSlotAccess {
  // Another thread's store_replace may write it meanwhile: what was read is
  // the store in use, or one replaced that the caller's state keeps open.
  static MessageStore* read(const DBApp* app) { return __atomic_load_n(&app->store_slot.store, __ATOMIC_ACQUIRE); }
  static void write(DBApp* app, MessageStore* next) {
    __atomic_store_n(&app->store_slot.store, next, __ATOMIC_RELEASE);
  }
};

namespace {

// The store in use as the code that replaces it sees it: under switch_lock,
// which every store_replace but the engine's destruction holds, so it stays
// in use until the caller lets go of the lock.
MessageStore* store_at_switch(const DBApp* app) { return StoreSlotAccess::read(app); }

// The user a store belongs to: the one its file is named for. A file named
// for none (opened before any token) belongs to the user whose saved state
// the engine holds from it (the installed user, else the one the state
// names: session_owner); one that holds no user's state yet (0) becomes the
// first installed user's. Its application account is the one whose state
// the engine holds (a store stays open only for its own account: another
// account's is closed at its end), 0 when none is known.
uint32_t store_owner(DBApp* app, const MessageStore* store, uint32_t* account) {
  *account = session_owner_account(app);
  return store->uid ? store->uid : session_owner(app);
}

// The one way a store leaves the engine other than by replacement: the
// store in use stays only when it belongs to the account (uid, account) that
// runs (or follows), or to no user yet. Another account's file is closed
// untouched (its saved state is not loaded, nothing is reset, sent from or
// stored in it); the engine then runs as with no store. The same uid under
// another application account is another account.
void keep_only_own_store(DBApp* app, uint32_t uid, uint32_t account) {
  MessageStore* kept = store_at_switch(app);
  if (!kept) return;
  // A file named for none stays while no user runs nor follows (a failed
  // open before any token): there is no account it could be another's.
  if (!kept->uid && !uid && !app->uid) return;
  uint32_t owner_account = 0;
  const uint32_t owner = store_owner(app, kept, &owner_account);
  const bool same_account = !account || !owner_account || owner_account == account;
  if (owner == 0 || (owner == uid && same_account)) return;
  LOG_EF("open_database", "database %s belongs to uid %u of account %u, not uid %u of account %u: closed\n",
         kept->path ? kept->path : "", owner, owner_account, uid, account);
  store_replace(app, nullptr);
  app->set_database_open(0);
}

// The file just opened holds the saved state of the uid under another
// application account than the installed one: another account's, not to be
// read. Its state is looked at without being loaded.
bool another_accounts_file(DBApp* app, MessageStore* opened, uint32_t uid) {
  if (!uid || !app->get_app_id()) return false;
  Blob saved = {0, 0, nullptr};
  getKeyBinary(opened, SESSION_SETTING_NAME, &saved);
  uint32_t owner = 0, owner_account = 0;
  session_blob_owner(static_cast<const uint8_t*>(saved.data), saved.len, &owner, &owner_account);
  free(saved.data);
  if (owner != uid || !owner_account || owner_account == app->get_app_id()) return false;
  LOG_EF("open_database", "database %s belongs to uid %u of account %u, not of account %u: not opened\n",
         opened->path ? opened->path : "", owner, owner_account, app->get_app_id());
  return true;
}

// Moves every owed status from one map into the other, one at a time: the
// two maps' mutexes are never held together.
void move_owed(U64Map* from, U64Map* to) {
  uint64_t id = 0;
  void* status;
  while ((status = from->first(&id)) != nullptr) {
    from->remove(id);
    to->put(id, status);
  }
}

// The store is open over the file at path.
bool over_file(const MessageStore* store, const char* path) {
  return path && store && store->path && strcmp(store->path, path) == 0;
}

// The statuses set aside are owed to the rows of the store's file.
bool owed_aside_for(const DBApp* app, const MessageStore* store) { return over_file(store, app->owed_aside_path); }

// The statuses the store's rows are still owed leave with it when it
// closes: set aside for its file (one file's at a time; older ones are
// dropped, their rows then go once more).
void set_owed_aside(DBApp* app, const MessageStore* leaving) {
  if (!leaving || app->status_owed.count() == 0) return;
  if (!owed_aside_for(app, leaving)) {
    if (app->owed_aside.count())
      LOG_EF("account_end", "%u statuses owed to uid %u's rows dropped\n", app->owed_aside.count(),
             app->owed_aside_uid);
    app->owed_aside.clear();
    free(app->owed_aside_path);
    app->owed_aside_path = leaving->path ? strdup(leaving->path) : nullptr;  // none: never owed again
  }
  move_owed(&app->status_owed, &app->owed_aside);
  app->owed_aside_uid = leaving->uid;
}

// The opened store's own statuses set aside are owed again.
void take_owed_back(DBApp* app, const MessageStore* opened) {
  if (!owed_aside_for(app, opened) || app->owed_aside.count() == 0) return;
  move_owed(&app->owed_aside, &app->status_owed);
  free(app->owed_aside_path);
  app->owed_aside_path = nullptr;
  app->owed_aside_uid = 0;
}

// What the store's rows are still owed is written to it (send_owed_write)
// while it is open: within a call on that store, whichever call of the
// caller encloses this one.
void write_owed_to(DBApp* app, MessageStore* leaving) {
  StoreCall call;
  store_call_on(app, &call, leaving);
  send_owed_write(app);
  store_call_end(&call);
}

}  // namespace

MessageStore* store_hold(DBApp* app) {
  mutex_lock(&app->store_life_lock);
  MessageStore* held = StoreSlotAccess::read(app);
  if (held) held->holds++;
  mutex_unlock(&app->store_life_lock);
  return held;
}

bool store_in_use_is(DBApp* app, const MessageStore* own) {
  if (!own) return false;
  MessageStore* in_use = store_hold(app);
  const bool same = in_use == own || over_file(in_use, own->path);
  store_let_go(app, in_use);
  return same;
}

namespace {

thread_local StoreCall* t_calls = nullptr;   // the calls this thread is in, innermost first
thread_local const DBApp* t_turn = nullptr;  // the engine whose worker this thread is, while in its turn

StoreCall* call_of(const DBApp* app) {
  for (StoreCall* c = t_calls; c; c = c->outer)
    if (c->app == app) return c;
  return nullptr;
}

}  // namespace

MessageStore* store_call_begin(DBApp* app, StoreCall* call) {
  const StoreCall* enclosing = call_of(app);
  call->app = app;
  call->held = 0;
  if (enclosing) {
    call->store = enclosing->store;
  } else if (receive_batch_mine(&app->rx_batch)) {
    call->store = app->rx_batch.store;  // a callback of the batch: the batch holds it
  } else {
    call->store = store_hold(app);
    call->held = 1;
  }
  call->outer = t_calls;
  t_calls = call;
  return call->store;
}

MessageStore* store_call_on(DBApp* app, StoreCall* call, MessageStore* held) {
  if (!held) return store_call_begin(app, call);
  call->app = app;
  call->store = held;
  call->held = 0;  // the caller's hold keeps it
  call->outer = t_calls;
  t_calls = call;
  return held;
}

void store_call_end(StoreCall* call) {
  t_calls = call->outer;
  if (call->held) store_let_go(call->app, call->store);
}

MessageStore* store_in_use(DBApp* app) {
  if (t_calls) {
    const StoreCall* call = call_of(app);
    if (call) return call->store;
  }
  if (receive_batch_mine(&app->rx_batch)) return app->rx_batch.store;
  // The worker's turn keeps every store replaced meanwhile open until it
  // waits again (store_replace).
  if (t_turn == app) return StoreSlotAccess::read(app);
  LOG_EF("store_in_use", "the store was asked for outside a call, a received batch and the worker's turn: none\n");
  return nullptr;
}

namespace {

// A retired store nobody holds: closed now (true), or, while the worker is
// in its turn and may still use it, kept until it waits again. Under
// store_life_lock.
bool close_now(DBApp* app, MessageStore* store) {
  if (!app->worker_in_turn) return true;
  store->next_retired = app->turn_retired;
  app->turn_retired = store;
  return false;
}

void close_retired(MessageStore* list) {
  while (list) {
    MessageStore* next = list->next_retired;
    message_store_close(list);
    list = next;
  }
}

}  // namespace

void store_let_go(DBApp* app, MessageStore* store) {
  if (!store) return;
  mutex_lock(&app->store_life_lock);
  const bool last = --store->holds == 0 && store->retired.load() && close_now(app, store);
  mutex_unlock(&app->store_life_lock);
  if (last) message_store_close(store);
}

void store_replace(DBApp* app, MessageStore* next) {
  mutex_lock(&app->store_life_lock);
  MessageStore* old = StoreSlotAccess::read(app);
  StoreSlotAccess::write(app, next);  // store_in_use reads it without the lock
  if (old) old->retired = 1;
  const bool unheld = old && old->holds == 0 && close_now(app, old);
  mutex_unlock(&app->store_life_lock);
  if (unheld) message_store_close(old);
}

void DBApp::worker_turn(int32_t busy) {
  mutex_lock(&store_life_lock);
  worker_in_turn = busy;
  t_turn = busy ? this : nullptr;
  MessageStore* retired = busy ? nullptr : turn_retired;
  if (!busy) turn_retired = nullptr;
  const MessageStore* in_use = StoreSlotAccess::read(this);
  const bool owed = busy && in_use && !in_use->told.adopted && app_notify;
  mutex_unlock(&store_life_lock);
  close_retired(retired);
  if (owed) told_tell_owed(this);
}

void* DBApp::held_store_take() { return store_hold(this); }

void DBApp::held_store_let_go(void* held) { store_let_go(this, static_cast<MessageStore*>(held)); }

void DBApp::held_work_cancel() {
  CAPI::held_work_cancel();
  previews_cancel(this);
}

namespace {

// open_database under the switch lock: no switch or other open replaces
// the store meanwhile. uid, read once, names the file and is recorded on
// the store opened.
int32_t open_locked(DBApp* app, const char* name, uint32_t uid) {
  app->store_wanted = 1;
  char path[DBAPP_NAME_MAX];
  if (database_file_name(name, app->databases_path(), uid, path, sizeof path) != 0) {
    LOG_EF("open_database", "kestro db open failed: %s (no databases folder, or too long)\n", name);
    keep_only_own_store(app, uid, app->get_app_id());
    app->CAPI::open_database(name);
    return -1;
  }
  MessageStore* opened = message_store_new_as(app, path, uid);
  if (!isOpen(opened) || another_accounts_file(app, opened, uid)) {
    message_store_close(opened);
    keep_only_own_store(app, uid, app->get_app_id());
    app->CAPI::open_database(name);
    return -1;
  }
  // The statuses the replaced file's rows are owed stay with that file.
  MessageStore* const replaced = store_at_switch(app);
  if (replaced && !over_file(replaced, opened->path)) {
    write_owed_to(app, replaced);
    set_owed_aside(app, replaced);
  }
  store_replace(app, opened);  // a read under way keeps the replaced one until it ends
  // What follows acts on the store opened, also when the caller is within a
  // call on another (a listener of a read that opens a database).
  StoreCall call;
  store_call_on(app, &call, opened);
  app->set_database_open(1);
  take_owed_back(app, opened);
  backup_remove_stale(opened->path);
  // A count that failed (-1) is no count: a resend pass looks.
  int waiting = countPending(opened);
  if (waiting < 0) LOG_EF("open_database", "could not count the waiting messages: a resend pass looks\n");
  app->pending = waiting < 0 ? 1 : waiting;
  // The next login runs a resend pass over the rows of this file (only the
  // first login of an engine would).
  if (waiting != 0) app->resend_started = 0;
  cleanup_periodic(app, 1);
  deleteExpired(opened);
  if (app->get_uid() != 0) updateSelfUid(opened, app->get_uid());
  app->CAPI::open_database(name);
  store_call_end(&call);
  store_ready(app);  // a wait for a store that could take no batch ends
  return openResult(opened);
}

}  // namespace

// Serialised with switches, starts and other opens (account_switch_lock):
// one from a notice of a switch, or from the worker while one runs, is
// refused; so is one from work that holds the account (a send's callback)
// while a switch runs: the switch waits for that work.
int32_t DBApp::open_database(const char* name) {
  if (!name) return -1;
  if (account_switch_lock(this, "open_database", !account_hold_here(this)) != 0) return -1;
  const int32_t r = open_locked(this, name, get_linked_or_own_uid());
  account_switch_unlock(this);
  return r;
}

// The store's part of the account scope (engine/account.h): what it keeps
// in memory for the account ends with it, and its file closes unless the
// next account owns it. Statuses still owed are written first, while their
// own file is open.
void DBApp::account_end(uint32_t next_uid, uint32_t next_account) {
  read_sessions_close_all(this);
  current_contact = nullptr;
  MessageStore* const ending = store_at_switch(this);
  if (ending) write_owed_to(this, ending);
  if (!ending || ending->uid != next_uid || next_account != get_app_id()) {
    set_owed_aside(this, ending);
    status_owed.clear();
  }
  resend_asked.clear();
  timers.stop(&resend_timer);
  handed.clear();
  sent_cache_clear(this);
  held_back = 0;
  members_gid = 0;
  aside_due = 0;
  aside_full = 0;
  sync_last_row = 0;
  sync_explicit = 0;
  sync_deferred = 0;
  sync_deferred_positions = 0;
  keep_only_own_store(this, next_uid, next_account);
}

// A store opened for an account (not before any) other than the one that
// starts is closed.
void DBApp::account_begin() {
  const MessageStore* in_use = store_at_switch(this);
  if (in_use && in_use->uid) keep_only_own_store(this, get_linked_or_own_uid(), get_app_id());
}

void DBApp::relative_time_text(MessageParams* params, char* buf, int32_t granularity_s) {
  relative_time_text_at(params, buf, granularity_s, engine_clock_ms());
}

void cleanup_periodic(DBApp* app, int32_t force) {
  uint32_t call = app->cleanup_count.fetch_add(1);
  MessageStore* const store = store_in_use(app);
  if (store && (force || call % DBAPP_CLEANUP_EVERY == 0)) deleteSystemMessages(store);
}

int database_file_name(const char* name, const char* databases_folder, uint32_t uid, char* out, size_t size) {
  if (!name || !out || size == 0) return -1;
  const char* rest = skip_space(name);
  int n;
  if (rest[0] != '/') {
    if (!databases_folder) return -1;
    n = snprintf(out, size, "%s/%s", databases_folder, rest);
  } else {
    n = snprintf(out, size, "%s", name);
  }
  if (n < 0 || (size_t)n >= size) return -1;
  if (uid == 0) return 0;
  char* slash = strrchr(out, '/');
  char* dot = strrchr(out, '.');
  if (dot && slash && dot < slash) dot = nullptr;
  if (dot && dot[1]) {
    char extension[DBAPP_NAME_MAX];
    safe_strncpy(extension, dot + 1, sizeof extension);
    size_t room = size - (size_t)(dot - out);
    n = snprintf(dot, room, "-%u.%s", uid, extension);
    return n < 0 || (size_t)n >= room ? -1 : 0;
  }
  size_t len = strlen(out);
  n = snprintf(out + len, size - len, "-%u.db", uid);
  return n < 0 || (size_t)n >= size - len ? -1 : 0;
}

DBApp* dbapp_new(const char* data_folder, int buffer_size) {
  DBApp* app = new (std::nothrow) DBApp(data_folder, buffer_size);
  if (!app) return nullptr;
  if (app->init_failed) {
    engine_release_partial(app);
    delete app;
    return nullptr;
  }
  return app;
}
