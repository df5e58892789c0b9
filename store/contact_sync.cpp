// Contact sync: requests, replies, notices and flag lists; the application's
// additions and the profile times the engine sees.
#include "store/contact_sync.h"

#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/login.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "engine/worker.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/members_store.h"
#include "store/message_store.h"
#include "store/synced_store.h"
#include "store/uid_map.h"

namespace {

constexpr uint32_t kOptionResyncLocal = 0x4;  // option word: re-apply local flags on every reply
constexpr uint32_t kOptionNoticeTokens = 0x10;
constexpr uint32_t kSyncedWanted = 0x2;  // synced flag: the contact's profile is wanted
constexpr uint32_t kLowFlags = 0x7fff;
constexpr uint32_t kFlagsCompared = 0x4c;  // bits whose change always stores

bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

// The saved fields: read atomically anywhere, written under the state lock
// and marked for saving.
uint64_t get(const uint64_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
void put(DBApp* app, uint64_t* field, uint64_t value) {
  session_lock(app);
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
  app->state->save_pending = 1;
  session_unlock(app);
}
// Raises field to value when value is not 0 and larger: 1 when it moved.
int raise(DBApp* app, uint64_t* field, uint64_t value) {
  if (value == 0 || value <= get(field)) return 0;
  put(app, field, value);
  return 1;
}
void put_resync(DBApp* app, uint32_t value) {
  session_lock(app);
  __atomic_store_n(&app->state->sync_flags, value, __ATOMIC_RELAXED);
  app->state->save_pending = 1;
  session_unlock(app);
}
uint32_t option_word(DBApp* app) { return __atomic_load_n(&app->state->options, __ATOMIC_RELAXED); }

void fetch_max(std::atomic<uint64_t>* field, uint64_t value) {
  uint64_t seen = field->load();
  while (value > seen && !field->compare_exchange_weak(seen, value)) {
  }
}

// Fills the request's record and body into buf; the row count, or -1 when
// nothing is to be sent.
int32_t build_request(DBApp* app, int32_t positions_only, int32_t count, uint8_t* buf, uint32_t size, int32_t* len) {
  SessionState* s = app->state;
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  if (positions_only) {
    rec.flags = SYNC_REQUEST_POSITIONS;
    rec.value17 = (uint32_t)getMaxGroupId(store_in_use(app));
    rec.value4 = (uint32_t)getMaxProfileTime(store_in_use(app), 1);
    put_resync(app, 0);
    *len = profile_encode_simple(buf, size, &rec);
    return *len < 0 ? -1 : 0;
  }
  rec.value42 = (uint32_t)count;
  rec.value17 = (uint32_t)get(&s->sync_position);
  const uint32_t profile_time = (uint32_t)getMaxProfileTime(store_in_use(app), 0);
  rec.value4 = profile_time;
  rec.value43 = get(&s->sync_position_3);
  TlvCursor enc;
  memset(&enc, 0, sizeof enc);
  encodeContactsToSync(store_in_use(app), &enc, buf, size, &rec, get(&s->sync_position_2),
                       app->get_session_config_13());
  *len = enc.pos;
  if (rec.item_count == 0 && !app->sync_explicit.load()) return -1;
  fetch_max(&app->sync_last_row, rec.value19);
  if (profile_time == 0 && get(&s->sync_request_ms) == 0 && get(&s->sync_answer_ms) == 0 &&
      app->first_sync_ms.load() == 0)
    app->first_sync_ms = app->now_ms();
  return rec.item_count;
}

// The options a stored contact is reported with.
int32_t report_options(DBApp* app, uint32_t profile_time_s) {
  int32_t options = CONTACT_OPTION_DELETED;
  const uint64_t first = app->first_sync_ms.load();
  if (first && profile_time_s < first / 1000 && app->now_ms() < first + SYNC_NEW_REPORT_MS)
    options |= CONTACT_OPTION_NEW;
  return options;
}

// Step j of a reply entry: the peer records follow the new flags.
void update_entry(DBApp* app, ContactRecord* c, const char* address, bool own, uint32_t flags) {
  account_call_held(app, "contact_sync", 0, [&](const AccountHold* account) -> int {
    const uint32_t gid = c->profile.group_id;
    if (gid) {
      GroupEntry* g = get_group(app, account, gid, 0);
      if (g) {
        peer_change_contact_flags(g, 0, 0xffffffffu);
        __atomic_store_n(&g->flags_time, app->now_ms(), __ATOMIC_RELAXED);
      }
      return 0;
    }
    if (own) return 0;
    PeerEntry* e = get_peer(app, account, address, 0);
    if (e) {
      peer_swap_sync_flags(e, flags);
      __atomic_store_n(&e->flags_time, 0, __ATOMIC_RELAXED);
    }
    if (!e || !peer_uid(e)) peer_get_or_create(app, account, c->profile.uid, address, (int32_t)strlen(address));
    return 0;
  });
}

struct ReplyMarks {
  bool seen;    // an entry was taken
  bool groups;  // groups were seen
  bool more;    // the positions entry said more
};

// Steps e to n of one reply entry; encoded/len is its copy (changed here).
void take_entry(DBApp* app, ContactRecord* c, uint8_t* encoded, int32_t len, ReplyMarks* m) {
  ProfileRecord* pr = &c->profile;
  SessionState* s = app->state;
  const bool own = pr->uid != 0 && pr->uid == app->get_linked_or_own_uid();
  if (!own) len = strip_private_fields(pr, encoded, len);
  if (pr->group_id) m->groups = true;
  if (pr->flags & SYNC_ENTRY_POSITIONS) {
    if (pr->flags & SYNC_ENTRY_MORE) m->more = true;
    if (pr->flags & SYNC_ENTRY_GROUPS) m->groups = true;
    if (m->groups) return;
    int moved = raise(app, &s->sync_position, pr->value17);
    moved |= raise(app, &s->sync_position_2, pr->value19);
    moved |= raise(app, &s->sync_position_3, pr->value43);
    if (moved) save_settings(app);
    return;
  }
  const uint32_t skip_id = app->sync_skip_id.load();
  if (app->sync_skip_until.load() > app->now_ms() &&
      ((pr->group_id && pr->group_id == skip_id) || (skip_id == 1 && own)))
    return;
  const int32_t resync = (pr->flags & SYNC_ENTRY_RESYNC) ? 1 : 0;
  char address[PROFILE_ITEM_MAX + 1];
  const uint32_t alen = pr->address.len <= PROFILE_ITEM_MAX ? pr->address.len : 0;
  if (alen) memcpy(address, pr->address.data, alen);
  address[alen] = 0;
  uint32_t flags = 0;
  if (pr->group_id == 0) {
    int32_t local = (option_word(app) & kOptionResyncLocal) ? 1 : 0;
    if (own || app->get_server_flag_14()) local = 0;
    Blob a = {0, alen, (uint8_t*)address};
    flags = resetContactToSync(store_in_use(app), &a, pr->value16, (uint32_t)pr->value13, local,
                               app->sync_last_row.load());
    pr->value16 = flags;
    c->synced = flags;
  }
  c->public_profile = 1;
  if (resync) c->flag |= CONTACT_FLAG_LEFT;
  c->prts = pr->value4;
  update_entry(app, c, address, own, flags);
  if (save_profile_image(app, pr) == 0 || pr->thumbnail.len) {
    const int32_t n = tlv_remove(encoded, (uint32_t)len, 12);
    if (n > 0) len = n;
  }
  // The record's blobs point into the reply; the stored bytes are the copy.
  if (saveContact(store_in_use(app), c, nullptr, encoded, len, resync, 0) != 0) return;
  const int32_t options = report_options(app, c->prts);
  if (pr->group_id || own || (flags & (SYNC_FLAG_DELETED | kSyncedWanted)))
    readContacts(store_in_use(app), pr->group_id ? nullptr : address, pr->group_id, 1, app, options);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int can_sync_contacts(DBApp* app) {
  if (app->conn_status.load() != CONN_ONLINE) return 0;
  SessionState* s = app->state;
  const uint64_t request = get(&s->sync_request_ms);
  if (request == 0 || get(&s->sync_answer_ms) >= request) return 1;
  const uint64_t online = app->online_since_ms.load();
  if (request >= online) return 0;
  if (app->last_received_ms.load() > request + SYNC_ANSWER_WAIT_MS) return 1;
  return app->now_ms() > online + SYNC_ONLINE_WAIT_MS ? 1 : 0;
}

namespace {

// Builds the request and sends it; the caller holds the sync claim. 0, or
// -1 when the engine refused it: then no request is out, the request time
// is the earlier one again and a later request may go on this connection.
int send_contact_sync(DBApp* app, int32_t positions_only, int32_t count) {
  const uint32_t size = positions_only ? SYNC_REQUEST_SMALL : SYNC_REQUEST_LARGE;
  uint8_t* buf = static_cast<uint8_t*>(calloc(1, size));
  if (!buf) return 0;
  int32_t len = 0;
  const int32_t rows = build_request(app, positions_only, count, buf, size, &len);
  SessionState* s = app->state;
  if (rows < 0) {
    free(buf);
    if (get(&s->sync_wait_ms)) {
      put(app, &s->sync_wait_ms, 0);
      save_settings(app);
    }
    return 0;
  }
  // The request time stays after the last answer's, so that an answer in the
  // same millisecond still reads as answering an earlier request. It is set
  // before the request goes: the answer may come before the send returns.
  const uint64_t answered = get(&s->sync_answer_ms);
  const uint64_t now = app->now_ms();
  const uint64_t earlier = get(&s->sync_request_ms);
  put(app, &s->sync_request_ms, now > answered ? now : answered + 1);
  save_settings(app);
  const uint32_t was_explicit = app->sync_explicit.exchange(0);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.ackid = (uint64_t)rows;
  const int32_t r = send_control_message(app, &p, CTRL_CONTACT_SYNC, nullptr, buf, len);
  free(buf);
  if (r == 0) return 0;
  LOG_E("contact sync request refused by the engine (%d)\n", (int)r);
  put(app, &s->sync_request_ms, earlier);
  save_settings(app);
  if (was_explicit) app->sync_explicit = 1;
  return -1;
}

}  // namespace

int32_t request_contact_sync(DBApp* app, int32_t explicit_sync, int32_t positions_only, int32_t count) {
  app->sync_requests++;
  if (explicit_sync) app->sync_explicit = 1;
  if (!store_open(app) || !can_sync_contacts(app)) {
    app->sync_deferred = 1;
    return 0;
  }
  // One request at a time: the first caller claims the sync until its
  // request is out and sync_request_ms says so; a caller meanwhile defers,
  // and the claimant sends what was deferred once it may go (the answer to
  // its own request can arrive before it lets go).
  for (;;) {
    mutex_lock(&app->sync_lock);
    const int allowed = !app->sync_building.load() && can_sync_contacts(app);
    if (allowed) {
      // What was deferred goes now; a deferral made while this request is
      // built stays set, and is sent once the claim ends.
      app->sync_building = 1;
      app->sync_deferred = 0;
      app->sync_deferred_positions = 0;
    } else {
      app->sync_deferred = 1;
      if (positions_only) app->sync_deferred_positions = 1;
    }
    mutex_unlock(&app->sync_lock);
    if (!allowed) return 0;
    const int refused = send_contact_sync(app, positions_only, count) != 0;
    mutex_lock(&app->sync_lock);
    app->sync_building = 0;
    // A refused request is deferred: the next trigger (an acknowledged
    // batch, a received message) asks again, never this loop at once.
    if (refused) {
      app->sync_deferred = 1;
      if (positions_only) app->sync_deferred_positions = 1;
    }
    const int again = !refused && app->sync_deferred.load() && can_sync_contacts(app);
    mutex_unlock(&app->sync_lock);
    if (!again) return 0;
    positions_only = app->sync_deferred_positions.load();
    count = 0;
  }
}

void contact_sync(DBApp* app, int32_t explicit_sync, int32_t positions_only) {
  request_contact_sync(app, explicit_sync, positions_only, 0);
}

void contact_sync_if_pending(DBApp* app) {
  if (app->sync_deferred.load() || (app->sync_requests.load() == 0 && get(&app->state->sync_wait_ms)))
    contact_sync(app, 0, 0);
}

// ---------------------------------------------------------------------------
// Replies, notices, flag lists
// ---------------------------------------------------------------------------

int32_t process_contact_sync(DBApp* app, const void* body, int32_t len) {
  SessionState* s = app->state;
  if (!body || len <= 1) {
    put(app, &s->sync_request_ms, 0);
    put(app, &s->sync_answer_ms, 0);
    save_settings(app);
    return 0;
  }
  session_lock(app);
  __atomic_fetch_or(&s->maintenance_flags, 1u, __ATOMIC_RELAXED);
  s->save_pending = 1;
  session_unlock(app);
  // A copy of the reply: the decoder's blobs point into it and each entry's
  // encoding is rewritten in a copy of its own.
  uint8_t* reply = static_cast<uint8_t*>(malloc((size_t)len));
  uint8_t* entry = static_cast<uint8_t*>(malloc((size_t)len));
  if (!reply || !entry) {
    free(reply);
    free(entry);
    return 0;
  }
  memcpy(reply, body, (size_t)len);
  ReplyMarks marks = {false, false, false};
  const uint32_t installation = app->get_unique_id();
  bool foreign = false;
  for (int32_t at = 0; at < len;) {
    ContactRecord c;
    memset(&c, 0, sizeof c);
    const int32_t n = profile_decode_plain(reply + at, (uint32_t)(len - at), &c.profile, nullptr, 0);
    if (n < 1) break;
    if (c.profile.value18 && c.profile.value18 != installation) {
      foreign = true;
      break;
    }
    if (!(c.profile.flags & SYNC_ENTRY_SKIP)) {
      marks.seen = true;
      memcpy(entry, reply + at, (size_t)n);
      take_entry(app, &c, entry, n, &marks);
    }
    at += n;
  }
  free(reply);
  free(entry);
  if (marks.seen) {
    const uint64_t asked = get(&s->sync_request_ms);
    const uint64_t now = app->now_ms();
    put(app, &s->sync_answer_ms, now > asked ? now : asked);
    save_settings(app);
  }
  if (foreign) return 0;
  if (marks.groups || marks.more) {
    contact_sync(app, marks.more ? 1 : 0, marks.more && marks.groups ? 1 : 0);
  } else {
    const uint32_t resync = __atomic_load_n(&s->sync_flags, __ATOMIC_RELAXED);
    contact_sync(app, resync ? 1 : 0, resync ? 1 : 0);
  }
  return 0;
}

int32_t handle_sync_flags(DBApp* app, MessageParams* p, uint64_t flags) {
  if (!store_open(app)) return 0;
  SessionState* s = app->state;
  if (flags & SYNC_NOTICE_TOKENS) resend_push_tokens(app);
  if (flags & SYNC_NOTICE_RESET) {
    put(app, &s->sync_position_2, 0);
    put(app, &s->sync_position, 0);
  }
  if (flags & SYNC_NOTICE_RESYNC) put_resync(app, 1);
  const bool asked = (flags & 0x60) || ((flags & SYNC_NOTICE_TOKENS) && (option_word(app) & kOptionNoticeTokens));
  if ((flags & SYNC_NOTICE_SYNC) && p->when > get(&s->sync_request_ms) && asked) {
    put(app, &s->sync_wait_ms, app->now_ms());
    save_settings(app);
    sleep_ms(SYNC_NOTICE_PAUSE_MS);
    contact_sync(app, 1, (flags & 0x8) ? 1 : 0);
  }
  session_save_if_marked(app);
  return 0;
}

int32_t process_contact_flags_list(DBApp* app, MessageParams*, const void* body, int32_t len, uint64_t) {
  if (!store_open(app) || !body || len < 2) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc((size_t)len));
  if (!copy) return 0;
  memcpy(copy, body, (size_t)len);
  bool cleared = false;
  const uint32_t system_uid = app->get_system_uid();
  for (int32_t at = 0; at < len;) {
    ProfileRecord r;
    const int32_t n = profile_decode_plain(copy + at, (uint32_t)(len - at), &r, nullptr, 0);
    if (n < 1) break;
    at += n;
    if (r.uid && r.uid == system_uid) continue;
    const uint32_t flags = r.value16;
    const int32_t reset = (flags & SYNC_LIST_RESET) ? 1 : 0;
    if (reset && !cleared) {
      clearContactFlags(store_in_use(app), SYNC_CONTACT_LISTED);
      cleared = true;
    }
    apply_synced_contact(app, r.uid, &r.address, flags & kLowFlags, (uint32_t)r.value13, reset,
                         (flags & SYNC_LIST_MUST_HAVE) ? 1 : 0, (flags & SYNC_LIST_CHANGED) ? 1 : 0);
  }
  free(copy);
  return 0;
}

int apply_synced_contact(DBApp* app, uint32_t uid, const Blob* address, uint64_t flags, uint32_t version, int32_t reset,
                         int32_t must_have, int32_t changed) {
  return account_call_held(app, "contact_sync", 0, [&](const AccountHold* account) -> int {
    if (!store_open(app) || !address || !address->data || address->len == 0 || address->len >= PROFILE_ITEM_MAX)
      return 0;
    char text[PROFILE_ITEM_MAX];
    memcpy(text, address->data, address->len);
    text[address->len] = 0;
    PeerEntry* e = get_peer(app, account, text, 0);
    if (uid) {
      if (!e || peer_uid(e) != uid) addUser(store_in_use(app), uid, text);
      if (reset) setContactFlagsByAddress(store_in_use(app), text, SYNC_CONTACT_LISTED, 0);
    }
    const int64_t current = getSyncedFlags(store_in_use(app), text);
    if (current >= 0 && ((uint64_t)current & kFlagsCompared) != (flags & kFlagsCompared)) changed = 1;
    const bool lacking = current >= 0 && ((uint64_t)current & flags) != flags;
    if (current >= 0 && !(must_have && lacking) && !changed) return 0;
    const uint64_t value = (flags & 0xffff) | ((uint64_t)version << 16);
    Blob a = {0, address->len, (uint8_t*)text};
    addContactsToSync(store_in_use(app), &a, 1, value, (uint32_t)value, changed, 0);
    return 1;
  });
}

int save_profile_image(DBApp* app, ProfileRecord* profile) {
  if (!profile->picture_key.len || !profile->thumbnail.len) return -1;
  char path[DBAPP_NAME_MAX];
  if (app->profile_image_cache_path_for(&profile->picture_key, PROFILE_IMAGE_THUMB, path) <= 0) return 0;
  if (file_exists(path, nullptr) != 0) file_write(path, profile->thumbnail.data, profile->thumbnail.len);
  return 0;
}

int32_t strip_private_fields(ProfileRecord* profile, uint8_t* encoded, int32_t len) {
  const uint32_t present = (uint32_t)profile->priv_present;
  uint32_t allowed = profile->private_allowed;
  if ((present & ~allowed) == 0) return len;
  const int32_t n = profile_reencode(encoded, (uint32_t)len, profile_filter_private, &allowed);
  return n < 0 ? 0 : n;
}

// ---------------------------------------------------------------------------
// DBApp operations
// ---------------------------------------------------------------------------

int32_t DBApp::add_contact_to_sync(const Blob* address, int32_t force) {
  if (!sync_enabled.load()) return 0;
  if (!address || !address->data || address->len == 0) return -1;
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return 0;
    if (!force && hasSyncFlag2(held, address)) return 0;
    addContactsToSync(held, address, 1, kSyncedWanted, kSyncedWanted, 1, 1);
    return 1;
  });
}

int32_t DBApp::on_profile_time(uint32_t uid, const char* address, uint32_t gid, uint32_t new_time, uint32_t) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held) || !address || !address[0]) return 0;
    int32_t flag = 0;
    const uint32_t stored = getProfileTimeByUid(held, uid, &flag);
    if (new_time <= stored) return 0;
    const int64_t flags = getSyncedFlags(held, address);
    const bool wanted = flags < 0 || (flags & kSyncedWanted);
    bool added = false;
    if (wanted || (sync_enabled.load() && (flags < 0 || stored == 0))) {
      Blob a = {0, (uint32_t)strlen(address), (uint8_t*)address};
      added = addContactsToSync(held, &a, 1, kSyncedWanted, kSyncedWanted, stored == 0 ? 1 : 0, 1) == 0;
    }
    if (added || sync_enabled.load()) contact_sync(this, 1, 0);
    if (gid) setMember(held, gid, address, (int32_t)strlen(address), -1, 0);
    return 0;
  });
}

// The profiles a nearby search found: each reported through on_profile_entry
// as a public profile, its peer entry made and its kept location applied;
// nothing is stored. A list that ends in an undecodable profile keeps the
// ones before it.
int32_t DBApp::on_profile_list(uint64_t search_id, const void* body, int32_t len) {
  return account_call_held(this, "on_profile_list", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    if (!body || len <= 1) {
      on_profile_entry(search_id, nullptr);
      return 0;
    }
    // Each profile is taken apart from a copy of its own: private fields the
    // profile does not allow are cut from that copy, which is decoded again so
    // that the reported record lacks them too.
    uint8_t* list = static_cast<uint8_t*>(malloc((size_t)len));
    uint8_t* entry = static_cast<uint8_t*>(malloc((size_t)len));
    if (!list || !entry) {
      free(list);
      free(entry);
      on_profile_entry(search_id, nullptr);
      return 0;
    }
    memcpy(list, body, (size_t)len);
    const uint32_t own_uid = get_linked_or_own_uid();
    for (int32_t at = 0; at < len;) {
      ContactRecord c;
      memset(&c, 0, sizeof c);
      const int32_t n = profile_decode_plain(list + at, (uint32_t)(len - at), &c.profile, nullptr, 0);
      if (n < 1) break;
      at += n;
      memcpy(entry, list + at - n, (size_t)n);
      int32_t kept = n;
      if (!(c.profile.uid && c.profile.uid == own_uid)) {
        kept = strip_private_fields(&c.profile, entry, n);
        memset(&c.profile, 0, sizeof c.profile);
        if (kept < 1 || profile_decode_plain(entry, (uint32_t)kept, &c.profile, nullptr, 0) < 1) continue;
      }
      ProfileRecord* pr = &c.profile;
      c.uid = pr->uid;
      if (pr->group_id == 0) c.synced = pr->value16;
      c.public_profile = 1;
      if (pr->flags & SYNC_ENTRY_RESYNC) c.flag |= CONTACT_FLAG_LEFT;
      c.prts = pr->value4;
      char address[PROFILE_ITEM_MAX + 1];
      const uint32_t alen = pr->address.len <= PROFILE_ITEM_MAX ? pr->address.len : 0;
      if (alen) memcpy(address, pr->address.data, alen);
      address[alen] = 0;
      PeerEntry* peer = pr->uid || alen ? get_peer_or_group(this, account, pr->uid, address, pr->group_id, 1) : nullptr;
      if (peer && pr->bytes22.len) areas.location->restore_peer(this, peer, &pr->bytes22);
      save_profile_image(this, pr);
      on_profile_entry(search_id, &c);
    }
    free(list);
    free(entry);
    on_profile_entry(search_id, nullptr);
    return 0;
  });
}
