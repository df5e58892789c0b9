// Group requests, read_group_members and the handlers of codes 41 and 43.
#include "store/groups.h"

#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "engine/records.h"
#include "engine/session_state.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/group_aside.h"
#include "store/members_store.h"
#include "store/message_store.h"
#include "store/profiles.h"

namespace {

// Sends group requests to the service and applies the member lists and change notices that come
// back. Each request starts from a zeroed ProfileRecord, fills the fields it needs and goes out
// through profile_send. A change notice sets the group's MEMBER_LIST_TIME to 0, which makes the
// next read_group_members ask for the list instead of answering from the table, unless the account
// is out of the group. process_group_members writes an arriving list to the member table, reports
// it to the application item by item, and then has the records kept aside for the group judged
// against the new rows.
ProfileRecord zeroed() {
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  return p;
}

// The group settings update_group_profile and set_group_members carry over.
void copy_group_settings(ProfileRecord* to, const ProfileRecord* from, int32_t flag) {
  // The name and value69 are not carried over; the callers set value69 themselves. flag switches
  // all of GROUP_MEMBER_FLAGS on or off and leaves the other bits of flags68 as they were.
  to->group_id = from->group_id;
  to->request_arg = from->request_arg;
  to->value64 = from->value64;
  to->value66 = from->value66;
  to->value72 = from->value72;
  to->group_flags = from->group_flags;
  to->value71 = from->value71;
  to->value67 = from->value67;
  to->value70 = from->value70;
  to->value73 = from->value73;
  to->value74 = from->value74;
  to->bytes80 = from->bytes80;
  to->flags68 = flag ? (from->flags68 | GROUP_MEMBER_FLAGS) : (from->flags68 & ~(uint32_t)GROUP_MEMBER_FLAGS);
}

// Resync of the contacts: a positions-only pass is wanted, saved at once.
void request_resync(DBApp* app) {
  if (app->state) {
    __atomic_store_n(&app->state->sync_flags, 1u, __ATOMIC_RELAXED);
    save_settings(app);
  }
  contact_sync(app, 1, 0);
}

bool any_own(DBApp* app, const Blob* items, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    if (app->is_own_address(&items[i])) return true;
  }
  return false;
}

// Step 7 of a member list: one item into the table and to the application.
// Returns 1 when the address was added to the contact sync.
int apply_member(DBApp* app, const ProfileRecord* p, const Blob* item, int32_t j, bool removed, int32_t flags) {
  const uint32_t gid = p->group_id;
  int added = 0;
  int32_t type = 0;
  if (!removed) {
    // Items below the low half are of type 1, the others below the high half of type 2.
    const uint32_t ones = p->group_flags & 0xFFFF, twos = p->group_flags >> 16;
    // Both halves are index bounds, not counts: with group_flags 0x00050002 items 0 and 1 get type
    // 1, items 2 to 4 type 2 and the rest 0.
    type = (uint32_t)j < ones ? 1 : (uint32_t)j < twos ? 2 : 0;
    setMember(store_in_use(app), gid, (const char*)item->data, (int32_t)item->len, type, MEMBER_ADD);
    added = app->add_contact_to_sync(item, 0) > 0 ? 1 : 0;
  } else {
    setMember(store_in_use(app), gid, (const char*)item->data, (int32_t)item->len, 0, MEMBER_REMOVE);
  }
  app->on_group_member(gid, &p->name, &p->bytes80, item, type, p->request_arg, flags);
  return added;
}

// The first item that is the own address marks the group's row and entry.
void mark_own_membership(DBApp* app, uint32_t gid, bool removed) {
  account_call_held(app, "group_members", 0, [&](const AccountHold* account) -> int {
    // The stored row and the loaded entry carry the flags separately, so both are changed; when
    // group is null the row alone is updated.
    GroupEntry* group = get_group(app, account, gid, 0);
    if (removed) {
      setContactFlags(store_in_use(app), "", gid, CONTACT_FLAG_NOT_MEMBER, 0);
      if (group) peer_change_contact_flags(group, CONTACT_FLAG_NOT_MEMBER, 0);
    } else {
      setContactFlags(store_in_use(app), "", gid, 0, GROUP_NOT_MEMBER);
      if (group) peer_change_contact_flags(group, 0, GROUP_NOT_MEMBER);
    }
    return 0;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int32_t DBApp::send_group_profile(uint64_t reference, uint32_t gid, uint32_t tag65, uint32_t tag69, uint32_t tag70,
                                  const char* name) {
  ProfileRecord p = zeroed();
  p.request_arg = reference;
  p.group_id = gid;
  p.group_flags = tag65;
  p.value69 = tag69 | 1;
  p.value70 = tag70;
  if (name) p.name = Blob{0, (uint32_t)strlen(name), (uint8_t*)name};
  return profile_send(this, PROFILE_REQ_GROUP, &p, 0, nullptr, 0, nullptr);
}

int32_t DBApp::remove_group(uint32_t gid) {
  ProfileRecord p = zeroed();
  p.group_id = gid;
  p.group_flags = GROUP_REMOVE;
  return profile_send(this, PROFILE_REQ_GROUP, &p, 0, nullptr, 0, nullptr);
}

int32_t DBApp::update_group_profile(ProfileRecord* group, int32_t flag) {
  if (!group) return -1;
  ProfileRecord p = zeroed();
  copy_group_settings(&p, group, flag);
  p.value69 = group->value69 | 1;
  return profile_send(this, PROFILE_REQ_GROUP_PROFILE, &p, 0, nullptr, 0, nullptr);
}

int32_t DBApp::request_groups(uint64_t reference, uint32_t gid) {
  ProfileRecord p = zeroed();
  p.request_arg = reference;
  p.group_id = gid;
  return profile_send(this, PROFILE_REQ_GROUPS, &p, 0, nullptr, 0, nullptr);
}

int32_t DBApp::request_group_members(uint64_t reference, uint32_t gid, uint32_t tag17) {
  ProfileRecord p = zeroed();
  p.request_arg = reference;
  p.group_id = gid;
  p.value17 = tag17;
  return profile_send(this, PROFILE_REQ_MEMBERS_ASK, &p, 0, nullptr, 0, nullptr);
}

// The members' records of the installed account are read under a hold of
// the account (engine/holds.h), as a switch frees them.
int32_t DBApp::set_group_members(ProfileRecord* group, Blob* items, int32_t count, int32_t flag) {
  return account_call_held(this, "set_group_members", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    return store_call(this, [&](MessageStore* held) {
      if (!isOpen(held) || !group || count < 0 || (count > 0 && !items)) return -1;
      const uint32_t flags = getGroupFlags(held, group->group_id);
      if ((flags & GROUP_NOT_MEMBER) && group->value73 == 0) {
        notify_group_status(this, group->group_id, (flags & GROUP_LEFT) ? GROUP_STATUS_LEFT : GROUP_STATUS_GONE,
                            group->request_arg);
        return -1;
      }
      Blob* kept = nullptr;
      Blob* list = items;
      if (!flag && count > 0) {
        // mark_blocked_items hands back a filtered list in kept and updates count to match; kept
        // belongs to this function and must live until profile_send has returned. When flag is set
        // the caller's items are sent unfiltered, kept stays null and free does nothing.
        if (mark_blocked_items(this, account, items, count, &kept, &count) < 0) return -1;
        if (count == 0) {
          free(kept);
          return 0;  // every one is blocked
        }
        list = kept;
      }
      ProfileRecord p = zeroed();
      copy_group_settings(&p, group, flag);
      // Unlike in update_group_profile, a value69 of 0 stays 0 here; other values get the low bit.
      p.value69 = group->value69 ? (group->value69 | 1) : 0;
      int32_t r = profile_send(this, PROFILE_REQ_MEMBERS, &p, 0, list, count, nullptr);
      free(kept);
      return r;
    });
  });
}

int32_t DBApp::read_group_members(uint64_t reference, uint32_t gid, uint32_t first_id, int32_t, int32_t count) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    const uint32_t listed_s = getMemberValue(held, gid, MEMBER_LIST_TIME);
    // Checked before the age of the list: for a group the account is out of, the stored rows are
    // the answer however old they are, and nothing is asked.
    if (getGroupFlags(held, gid) & GROUP_NOT_MEMBER) return readMembers(held, reference, gid, first_id, count, this);
    const uint64_t now_s = now_ms() / 1000;
    // A list time of 0 means no usable list. The sum is made in 64 bits so that it cannot wrap,
    // and the last second of the limit still counts as fresh. A fresh list without rows falls
    // through and is asked for.
    if (listed_s != 0 && now_s <= (uint64_t)listed_s + GROUP_LIST_FRESH_S) {
      int rows = readMembers(held, reference, gid, first_id, count, this);
      if (rows > 0) return rows;
    }
    request_group_members(reference, gid, 0);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Codes 41 and 43
// ---------------------------------------------------------------------------

int32_t process_group_changed(DBApp* app, MessageParams*, const void* data, int32_t len) {
  ProfileRecord p;
  uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(data));  // the plain decoder only reads
  if (!bytes || len < 1 || profile_decode_plain(bytes, (uint32_t)len, &p, nullptr, 0) < 1) return -1;
  setMemberValue(store_in_use(app), p.group_id, MEMBER_LIST_TIME, 0);
  if (p.flags & GROUP_NOTICE_QUIET) return 0;
  // Repeated notices for one group start a single read while members_gid still names it: notices
  // for groups A, A, B, A start three, as just the last group is remembered.
  if (app->members_gid.exchange(p.group_id) != p.group_id)
    app->read_group_members(0, p.group_id, 0, 0, GROUP_READ_COUNT);
  return 0;
}

int32_t process_group_members(DBApp* app, MessageParams* params, const void* data, int32_t len) {
  return account_call_held(app, "group_members", -1, [&](const AccountHold* account) -> int32_t {
    const uint32_t n = (uint32_t)params->ackid;
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(data));  // the plain decoder only reads
    MessageStore* const store = store_in_use(app);
    // ackid gives the number of item slots, so it is bounded before it sizes the allocation.
    if (n == 0 || n > GROUP_LIST_MAX || !bytes || len < 1 || !isOpen(store)) return -1;
    Blob* items = static_cast<Blob*>(calloc(n, sizeof *items));
    if (!items) return -1;
    ProfileRecord p;
    if (profile_decode_plain(bytes, (uint32_t)len, &p, items, (int32_t)n) < 1) {
      free(items);
      return -1;
    }
    const uint32_t gid = p.group_id;
    // The decoder had n slots, so a larger item_count must not carry the loop past them.
    const int32_t count = p.item_count < (int32_t)n ? p.item_count : (int32_t)n;
    const bool removed = (p.flags & GROUP_LIST_REMOVED) != 0;
    const uint64_t when_s = params->when / 1000;
    // The stored time is in seconds, params->when in milliseconds. With a stored removal time of
    // 1700, a removal list of 1699999 ms gives 1699 and is refused as older than the table; one of
    // 1700500 ms gives 1700 and passes.
    if (removed && getMemberValue(store, gid, MEMBER_REMOVAL_TIME) > when_s) {
      free(items);
      return -1;
    }
    GroupEntry* group = get_group(app, account, gid, 0);
    peer_forced_clear(app, group);
    const bool known = countContact(store, nullptr, gid) > 0;
    // Stays 0 unless the list carries both GROUP_LIST_HEADER and GROUP_LIST_CLEAR: a partial list
    // does not make the table complete, so the next read asks again.
    setMemberValue(store, gid, MEMBER_LIST_TIME, 0);
    if ((p.flags & GROUP_LIST_SYNC) || !known) {
      // An unknown group always resyncs; a known one only when the list names the own address and
      // is newer than the last sync request.
      if (!known) request_resync(app);
      else if (app->state && __atomic_load_n(&app->state->sync_request_ms, __ATOMIC_RELAXED) < params->when &&
               any_own(app, items, count))
        request_resync(app);
    }
    if (p.flags & GROUP_LIST_HEADER) {
      // The old rows go before the loop adds the new ones, so members missing from a whole list
      // vanish.
      if (p.flags & GROUP_LIST_CLEAR) {
        setMember(store, gid, nullptr, 0, 0, MEMBER_CLEAR);
        setMemberValue(store, gid, MEMBER_REMOVAL_TIME, (uint32_t)when_s);
        setMemberValue(store, gid, MEMBER_LIST_TIME, (uint32_t)when_s + 1);
      }
      if (p.value17) setMemberValue(store, gid, MEMBER_LIST_ARG, p.value17);
    }
    int32_t flags = (int32_t)p.flags;
    bool own_seen = false;
    int added = 0;
    for (int32_t j = 0; j < count; j++) {
      if (!own_seen && app->is_own_address(&items[j])) {
        own_seen = true;
        mark_own_membership(app, gid, removed);
      }
      added += apply_member(app, &p, &items[j], j, removed, j == 0 ? (flags | GROUP_LIST_FIRST) : flags);
      // Only the first item's report can carry GROUP_LIST_CLEAR. An empty list skips the loop, so
      // the closing call below, the one with a null item, still carries it.
      flags &= ~(int32_t)GROUP_LIST_CLEAR;
    }
    app->on_group_member(gid, &p.name, nullptr, nullptr, 0, p.request_arg, flags);
    if (added) contact_sync(app, 0, 0);
    free(items);
    // What waits for this group's member list is taken or dropped now.
    const bool whole = (p.flags & GROUP_LIST_HEADER) && (p.flags & GROUP_LIST_CLEAR);
    // Runs after the rows are written, as it looks up senders in them. whole is read from p.flags
    // because the loop may have taken GROUP_LIST_CLEAR out of flags. A removal that names the own
    // address takes precedence over a whole list.
    group_aside_list_came(app, gid,
                          removed && own_seen ? ASIDE_LIST_OWN_OUT
                          : whole             ? ASIDE_LIST_WHOLE
                                              : ASIDE_LIST_PART);
    return 0;
  });
}
