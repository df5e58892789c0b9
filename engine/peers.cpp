// Peer and group tables: records by uid, address and group id.
#include "engine/peers.h"

#include "engine/peer_tables.h"

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/holds.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

void set_uid(PeerEntry* p, uint32_t uid) { __atomic_store_n(&p->uid, uid, __ATOMIC_RELAXED); }
void set_checked(PeerEntry* p, uint32_t s) { __atomic_store_n(&p->uid_checked, s, __ATOMIC_RELAXED); }

INotify* mapping_listener(CAPI* e) { return e->get_listener(0); }

void raise_mapping(CAPI* e, uint32_t uid, const char* address, PeerEntry* entry) {
  INotify* l = mapping_listener(e);
  if (l) l->on_uid_mapping(uid, address, entry);
}

// Step 3 of peer_get_or_create for a record found by its address: a new
// uid (other than the system uid) is learned and reported; any uid given is
// entered into the uid table for the record.
void adopt_uid(CAPI* e, PeerEntry* p, uint32_t uid) {
  if (uid == 0) return;
  uint32_t old = peer_uid(p);
  set_uid(p, uid);
  if (uid != old && uid != e->get_system_uid()) {
    set_checked(p, (uint32_t)engine_clock_mono_s());
    raise_mapping(e, uid, reinterpret_cast<const char*>(p->address.data), nullptr);
  }
  e->peers_by_uid.put(uid, p);
}

// A new user record with its address text behind it, entered into the
// address table. Called with the table lock held.
PeerEntry* new_peer(CAPI* e, uint32_t uid, const char* text, size_t len) {
  PeerEntry* p = static_cast<PeerEntry*>(calloc(1, sizeof(PeerEntry) + len + 1));
  if (!p) return nullptr;
  char* own = reinterpret_cast<char*>(p + 1);
  memcpy(own, text, len);
  own[len] = 0;
  p->address.len = (uint32_t)len;
  p->address.data = reinterpret_cast<uint8_t*>(own);
  p->uid = uid;
  TimerEntry* timers[3] = {&p->presence_timer, &p->offline_timer, &p->timed_timer};
  const uint8_t subs[3] = {PEER_TIMER_PRESENCE, PEER_TIMER_OFFLINE, PEER_TIMER_TIMED};
  for (int i = 0; i < 3; i++) {
    timers[i]->owner = p;
    timers[i]->kind = PEER_TIMER_KIND;
    timers[i]->sub_kind = subs[i];
  }
  if (e->peers_by_address.put(own, p) < 0) {
    free(p);
    return nullptr;
  }
  return p;
}

}  // namespace

uint32_t peer_uid(const PeerEntry* p) { return __atomic_load_n(&p->uid, __ATOMIC_RELAXED); }
uint32_t peer_uid_checked(const PeerEntry* p) { return __atomic_load_n(&p->uid_checked, __ATOMIC_RELAXED); }

int peer_uid_is_service(CAPI* e, uint32_t uid) { return uid != 0 && uid == e->get_system_uid() ? 1 : 0; }

void peer_forced_set(CAPI* e, PeerEntry* peer, uint8_t status, uint32_t until_s) {
  if (!peer) return;
  e->table_lock();
  peer->forced_status = status;
  peer->forced_until = until_s;
  e->table_unlock();
}

void peer_forced_clear(CAPI* e, PeerEntry* peer) {
  if (!peer) return;
  e->table_lock();
  peer->forced_status = 0;
  e->table_unlock();
}

uint8_t peer_forced_now(CAPI* e, const PeerEntry* peer, uint32_t now_s) {
  if (!peer) return 0;
  e->table_lock();
  const uint8_t status = peer->forced_until > now_s ? peer->forced_status : 0;
  e->table_unlock();
  return status;
}

PeerEntry* peer_get_or_create(CAPI* e, uint32_t uid, const char* address, int32_t len) {
  uint64_t now = engine_clock_mono_s();
  if (uid != 0) {
    PeerEntry* p = static_cast<PeerEntry*>(e->peers_by_uid.get(uid));
    if (p) {
      if (now - peer_uid_checked(p) > PEER_UID_RECHECK_S) {
        // The record's own text: the caller's may be absent or uncounted.
        const char* known = p->address.data ? reinterpret_cast<const char*>(p->address.data) : nullptr;
        raise_mapping(e, uid, known, nullptr);
      }
      set_checked(p, (uint32_t)now);
      return p;
    }
  }
  if (!address || len <= 0 || (uint32_t)len > PEER_ADDRESS_MAX) return nullptr;
  char text[PEER_ADDRESS_MAX + 1];
  size_t n = strnlen(address, (size_t)len);
  memcpy(text, address, n);
  text[n] = 0;
  if (str_is_blank(text)) return nullptr;

  PeerEntry* p = static_cast<PeerEntry*>(e->peers_by_address.get(text));
  if (p) {
    adopt_uid(e, p, uid);
    return p;
  }

  e->table_lock();
  p = static_cast<PeerEntry*>(e->peers_by_address.get(text));
  if (p) {
    adopt_uid(e, p, uid);
    e->table_unlock();
    return p;
  }
  p = new_peer(e, uid, text, n);
  e->table_unlock();
  if (!p) return nullptr;

  // The peer's stored end-to-end state; its address reference is the
  // record's own text.
  load_peer_e2e_state(e, p);

  const char* own = reinterpret_cast<const char*>(p->address.data);
  if (uid == 0) {
    raise_mapping(e, 0, own, p);
    // The listener fills the field directly when it knows the uid.
    uint32_t learned = peer_uid(p);
    if (learned != 0) e->peers_by_uid.put(learned, p);
  } else {
    // Checked before it can be found by uid, so that a lookup racing with
    // this one does not re-confirm a mapping that is about to be reported.
    bool system = uid == e->get_system_uid();
    if (!system) set_checked(p, (uint32_t)engine_clock_mono_s());
    e->peers_by_uid.put(uid, p);
    if (!system) raise_mapping(e, uid, own, nullptr);
  }
  return p;
}

// The lookup holds the account (engine/holds.h): the record it finds or
// makes is the installed account's, never one a switch is freeing. The
// record goes only to a caller whose own hold outlives this call (a call
// of the library, work that holds the account, the worker): to any other
// thread the next switch could free it while it is used, so it gets NULL
// once the lookup ran.
PeerEntry* CAPI::get_peer_by_address(uint32_t id, const char* address, int32_t len) {
  const AccountHold caller = {};
  const bool kept = account_held_here(this, &caller);
  PeerEntry* found = account_call(this, "get_peer_by_address", (PeerEntry*)nullptr, [&] {
    if (address && len > 0 && (uint32_t)len <= PEER_ADDRESS_MAX) {
      char text[PEER_ADDRESS_MAX + 1];
      size_t n = strnlen(address, (size_t)len);
      memcpy(text, address, n);
      text[n] = 0;
      PeerEntry* p = static_cast<PeerEntry*>(peers_by_address.get(text));
      if (p) set_checked(p, 0);
    }
    return peer_get_or_create(this, id, address, len);
  });
  if (found && !kept) {
    LOG_EF("get_peer_by_address", "the record is not handed to a caller that holds no account\n");
    return nullptr;
  }
  return found;
}

PeerEntry* peer_by_uid(CAPI* e, uint32_t uid) {
  if (uid == 0) return nullptr;
  PeerEntry* p = static_cast<PeerEntry*>(e->peers_by_uid.get(uid));
  if (p) return p;
  INotify* l = mapping_listener(e);
  if (!l) return nullptr;
  PeerEntry scratch;
  memset(&scratch, 0, sizeof scratch);
  l->on_uid_mapping(uid, nullptr, &scratch);
  if (!scratch.address.data) return nullptr;
  if (scratch.address.len <= PEER_ADDRESS_MAX)
    p = peer_get_or_create(e, 0, reinterpret_cast<const char*>(scratch.address.data), (int32_t)scratch.address.len);
  free(scratch.address.data);
  return p;
}

PeerEntry* peer_map_uid(CAPI* e, PeerEntry* p) {
  if (!p) return nullptr;
  uint32_t uid = peer_uid(p);
  if (uid == 0) return nullptr;
  PeerEntry* mapped = static_cast<PeerEntry*>(e->peers_by_uid.get(uid));
  if (mapped) return mapped;
  e->peers_by_uid.put(uid, p);
  return p;
}

GroupEntry* group_get_or_create(CAPI* e, uint32_t gid, int create) {
  if (gid == 0) return nullptr;
  GroupEntry* g = static_cast<GroupEntry*>(e->groups_by_gid.get(gid));
  if (g || !create) return g;
  e->table_lock();
  g = static_cast<GroupEntry*>(e->groups_by_gid.get(gid));
  if (g) {
    e->table_unlock();
    return g;
  }
  g = static_cast<GroupEntry*>(calloc(1, sizeof(GroupEntry)));
  if (!g) {
    e->table_unlock();
    return nullptr;
  }
  g->gid = gid;
  if (e->groups_by_gid.put(gid, g) < 0) {
    e->table_unlock();
    free(g);
    return nullptr;
  }
  e->table_unlock();
  INotify* l = mapping_listener(e);
  if (l) l->on_group_record(g);
  return g;
}

PeerEntry* peer_get_by_address(CAPI* e, const char* address, int create) {
  if (str_is_blank(address)) return nullptr;
  PeerEntry* p = static_cast<PeerEntry*>(e->peers_by_address.get(address));
  if (p || !create) return p;
  size_t n = strlen(address);
  if (n > PEER_ADDRESS_MAX) return nullptr;
  return peer_get_or_create(e, 0, address, (int32_t)n);
}

PeerEntry* get_peer_counted(CAPI* e, const Blob* address, int create) {
  if (!address || !address->data || address->len == 0 || address->len > PEER_ADDRESS_MAX) return nullptr;
  char text[PEER_ADDRESS_MAX + 1];
  size_t n = strnlen(reinterpret_cast<const char*>(address->data), address->len);
  memcpy(text, address->data, n);
  text[n] = 0;
  return get_peer(e, text, create);
}

PeerEntry* get_peer_or_group(CAPI* e, uint32_t uid, const char* address, uint32_t gid, int create) {
  if (gid) return get_group(e, gid, create);
  if (uid) {
    PeerEntry* p = peer_by_uid(e, uid);
    if (p) return p;
  }
  return get_peer(e, address, create);
}

PeerEntry* get_peer_or_group_counted(CAPI* e, uint32_t uid, const Blob* address, uint32_t gid, int create) {
  if (gid) return get_group(e, gid, create);
  if (uid) {
    PeerEntry* p = peer_by_uid(e, uid);
    if (p) return p;
  }
  return get_peer_counted(e, address, create);
}

PeerEntry* get_message_peer(CAPI* e, const MessageParams* m, const char* address, int create) {
  if (!m || m->groupid) return nullptr;
  if (str_is_blank(address)) return m->uid ? peer_by_uid(e, m->uid) : nullptr;
  return get_peer(e, address, create);
}

PeerEntry* get_message_peer_counted(CAPI* e, const MessageParams* m, const Blob* address, int create) {
  if (!m || m->groupid) return nullptr;
  if (m->uid) {
    PeerEntry* p = peer_by_uid(e, m->uid);
    if (p) return p;
  }
  return get_peer_counted(e, address, create);
}

PeerEntry* get_message_peer_cached(CAPI* e, const MessageParams* m, const char* address, int create) {
  if (m && m->peer) return m->peer;
  return get_peer(e, address, create);
}

// ---- Lookups with the hold in hand ------------------------------------------

namespace {

// Whether held stands for a hold of the account on this thread; a lookup
// without one is a bug of its caller, refused.
bool in_hand(CAPI* e, const AccountHold* held, const char* what) {
  if (account_held_here(e, held)) return true;
  LOG_BUG(what, "a record of the account looked up with no hold of it\n");
  return false;
}

}  // namespace

PeerEntry* peer_get_or_create(CAPI* e, const AccountHold* held, uint32_t uid, const char* address, int32_t len) {
  return in_hand(e, held, "peer_get_or_create") ? peer_get_or_create(e, uid, address, len) : nullptr;
}

PeerEntry* peer_by_uid(CAPI* e, const AccountHold* held, uint32_t uid) {
  return in_hand(e, held, "peer_by_uid") ? peer_by_uid(e, uid) : nullptr;
}

PeerEntry* peer_with_uid(CAPI* e, const AccountHold* held, uint32_t uid) {
  return in_hand(e, held, "peer_with_uid") ? static_cast<PeerEntry*>(e->peers_by_uid.get(uid)) : nullptr;
}

PeerEntry* peer_map_uid(CAPI* e, const AccountHold* held, PeerEntry* peer) {
  return in_hand(e, held, "peer_map_uid") ? peer_map_uid(e, peer) : nullptr;
}

GroupEntry* get_group(CAPI* e, const AccountHold* held, uint32_t gid, int create) {
  return in_hand(e, held, "get_group") ? group_get_or_create(e, gid, create) : nullptr;
}

PeerEntry* get_peer(CAPI* e, const AccountHold* held, const char* address, int create) {
  return in_hand(e, held, "get_peer") ? peer_get_by_address(e, address, create) : nullptr;
}

PeerEntry* get_peer_counted(CAPI* e, const AccountHold* held, const Blob* address, int create) {
  return in_hand(e, held, "get_peer_counted") ? get_peer_counted(e, address, create) : nullptr;
}

PeerEntry* get_peer_or_group(CAPI* e, const AccountHold* held, uint32_t uid, const char* address, uint32_t gid,
                             int create) {
  return in_hand(e, held, "get_peer_or_group") ? get_peer_or_group(e, uid, address, gid, create) : nullptr;
}

PeerEntry* get_peer_or_group_counted(CAPI* e, const AccountHold* held, uint32_t uid, const Blob* address, uint32_t gid,
                                     int create) {
  return in_hand(e, held, "get_peer_or_group_counted") ? get_peer_or_group_counted(e, uid, address, gid, create)
                                                       : nullptr;
}

PeerEntry* get_message_peer(CAPI* e, const AccountHold* held, const MessageParams* m, const char* address, int create) {
  return in_hand(e, held, "get_message_peer") ? get_message_peer(e, m, address, create) : nullptr;
}

PeerEntry* get_message_peer_counted(CAPI* e, const AccountHold* held, const MessageParams* m, const Blob* address,
                                    int create) {
  return in_hand(e, held, "get_message_peer_counted") ? get_message_peer_counted(e, m, address, create) : nullptr;
}

PeerEntry* get_message_peer_cached(CAPI* e, const AccountHold* held, const MessageParams* m, const char* address,
                                   int create) {
  return in_hand(e, held, "get_message_peer_cached") ? get_message_peer_cached(e, m, address, create) : nullptr;
}

void peer_each_with_uid(CAPI* e, const AccountHold* held, void (*visit)(PeerEntry* peer, void* user), void* user) {
  if (!in_hand(e, held, "peer_each_with_uid")) return;
  U64MapIter it;
  e->peers_by_uid.iter_begin(&it);
  while (!it.done) {
    PeerEntry* p = static_cast<PeerEntry*>(e->peers_by_uid.iter_next(&it));
    if (p) visit(p, user);
  }
  e->peers_by_uid.iter_end(&it);
}

namespace {

// A record of a table: its timers stopped, its end-to-end keys wiped, then
// freed (a user's address text lives in the same allocation).
void peer_free(CAPI* e, PeerEntry* p) {
  e->timers.stop(&p->presence_timer);
  e->timers.stop(&p->offline_timer);
  e->timers.stop(&p->timed_timer);
  e2e_peer_state_free(p->e2e);
  free(p);
}

void free_listed(CAPI* e, void** values, int count) {
  for (int i = 0; i < count; i++) peer_free(e, static_cast<PeerEntry*>(values[i]));
  free(values);
}

}  // namespace

void peer_tables_clear(CAPI* e) {
  void** users = nullptr;
  void** groups = nullptr;
  e->table_lock();
  // Every user record is in the address table; the uid table maps to the
  // same records.
  int user_count = e->peers_by_address.values(&users, nullptr);
  int group_count = e->groups_by_gid.values(&groups, nullptr);
  e->peers_by_address.clear();
  e->peers_by_uid.clear();
  e->groups_by_gid.clear();
  e->table_unlock();
  if (user_count < 0 || group_count < 0) LOG_EF("peer_tables_clear", "no memory to list the records: some are kept\n");
  free_listed(e, users, user_count > 0 ? user_count : 0);
  free_listed(e, groups, group_count > 0 ? group_count : 0);
}
