// DBApp's engine notifications that go to the application's listener
// (app_notify) as they are, and those it ignores. Events that arrive while
// app_notify is NULL are not forwarded. The receive path (messages,
// statuses, connection statuses, end-to-end notices, member rows) is in
// store/receive.cpp. on_profile brings the engine's peer and group entries
// up to date from each contact row before the row goes on.
#include "engine/e2e_store.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "store/contact_checks.h"
#include "store/contacts_store.h"
#include "store/dbapp.h"
#include "store/uid_map.h"

namespace {

enum : uint32_t {
  kFullProfile = 0x8000,     // reported only: the own row, or a group whose profile is full
  kLinkedRow = 0x80000000u,  // the row belongs to the linked account: kept from the application
  kGroupFullProfile = 0x1,   // the group profile's tag-67 bit: the profile is full
};

// The peer entry of a contact row (created when missing, under account)
// takes the row's uid, times and flags, and its stored end-to-end state
// when none is known.
void update_peer_entry(DBApp* app, const AccountHold* account, ContactRecord* c) {
  PeerEntry* e = get_peer_counted(app, account, &c->profile.address, 1);
  if (!e) return;
  // A row whose uid is not known yet leaves a known one in place.
  if (c->profile.uid) __atomic_store_n(&e->uid, c->profile.uid, __ATOMIC_RELAXED);
  __atomic_store_n(&e->uid_checked, c->udts, __ATOMIC_RELAXED);
  peer_swap_sync_flags(e, c->synced);
  peer_change_contact_flags(e, c->flag, 0xffffffffu);
  __atomic_store_n(&e->flags_time, app->now_ms(), __ATOMIC_RELAXED);
  mutex_lock(&app->presence_lock);
  e->last_seen_ms = c->lastseen ? c->lastseen : 1;
  mutex_unlock(&app->presence_lock);
  peer_map_uid(app, account, e);
  if (c->e2e.len && c->e2e.data) load_peer_e2e_bytes(app, e, c->e2e.data, c->e2e.len);
}

}  // namespace

int32_t DBApp::on_message_bundle(MessageParams*, const char*, RichInfo*) { return 0; }

int32_t DBApp::on_status_history(uint64_t, const char*, uint64_t, uint64_t) { return 0; }

int32_t DBApp::on_file_image(int32_t kind, const char* path, ImageBuffer* image) {
  return app_notify ? app_notify->on_file_image(kind, path, image) : -1;
}

int32_t DBApp::on_presence(MessageParams*, const char*, int32_t, int32_t) { return 0; }

int32_t DBApp::on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address_or_data, int32_t len,
                       uint64_t flags, uint64_t value1, uint64_t value2, int32_t extra) {
  if (!app_notify) return 0;
  return app_notify->on_call(uid, call_id, status, address_or_data, len, flags, value1, value2, extra);
}

int32_t DBApp::on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                             uint32_t value9, uint32_t value21) {
  return app_notify ? app_notify->on_group_call(uid, stream, address, name, flags, value9, value21) : 0;
}

int32_t DBApp::on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e,
                                     uint32_t f, uint32_t g, const char* text, const char* text2, uint32_t h) {
  return app_notify ? app_notify->on_group_call_message(a, b, code, c, d, e, f, g, text, text2, h) : 0;
}

// A contact's or group's row reaches its record of the installed account:
// under a hold of the account (engine/holds.h).
int32_t DBApp::on_profile(ContactRecord* contact) {
  return account_call_held(this, "on_profile", 0, [&](const AccountHold* account) -> int32_t {
    if (!contact) return 0;
    const ProfileRecord* pr = &contact->profile;
    const bool own = pr->group_id == 0 && pr->uid != 0 && (pr->uid == get_linked_or_own_uid() || is_own_uid(pr->uid));
    if (own) contact->flag |= CONTACT_FLAG_SELF;
    else contact->flag &= ~(uint32_t)CONTACT_FLAG_SELF;
    if (own || (pr->group_id && (pr->value67 & kGroupFullProfile))) {
      contact->flag |= kFullProfile;
      contact->local_json = Blob{};
    }
    const bool linked = (contact->flag & kLinkedRow) != 0;
    if (pr->group_id) {
      GroupEntry* g = get_group(this, account, pr->group_id, 1);
      if (g) g->member_count = contact->gmc;
    } else if (!own) {
      update_peer_entry(this, account, contact);
    }
    if (pr->uid == get_system_uid() || linked) return 0;
    return app_notify ? app_notify->on_profile(contact) : 0;
  });
}

int32_t DBApp::on_group_profile(ProfileRecord* profile) {
  return app_notify ? app_notify->on_group_profile(profile) : 0;
}

int32_t DBApp::on_group_status(ProfileRecord* profile) { return app_notify ? app_notify->on_group_status(profile) : 0; }

int32_t DBApp::on_profile_entry(uint64_t search_id, ContactRecord* contact) {
  return app_notify ? app_notify->on_profile_entry(search_id, contact) : 0;
}

int32_t DBApp::on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                           uint32_t gid) {
  return app_notify ? app_notify->on_location(id, type, answer, value, address, gid) : 0;
}

int32_t DBApp::on_setting(const char* name, const char* value) {
  return app_notify ? app_notify->on_setting(name, value) : 0;
}

int32_t DBApp::on_phone_contacts(void* list, int32_t count, int32_t value) {
  return app_notify ? app_notify->on_phone_contacts(list, count, value) : 0;
}

int32_t DBApp::on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) {
  return app_notify ? app_notify->on_ice_servers(kind, url, user, credential) : 0;
}
