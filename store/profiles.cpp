// Profile requests, set_contact and the contact operations of DBApp.
#include "store/profiles.h"

#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "engine/records.h"
#include "runtime/files.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"
#include "store/bound_sql.h"
#include "store/contact_checks.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store/presence.h"
#include "store/synced_store.h"
#include "store/uid_map.h"

namespace {

// The length a text Blob is encoded with: its own, or for length 0 the
// NUL-terminated text's.
uint32_t text_len(const Blob* b) {
  // A length of 0 with data present requires NUL-terminated text; without data the length is 0.
  if (b->len || !b->data) return b->len;
  return (uint32_t)strlen((const char*)b->data);
}

// Different lengths, or both pointers present and the bytes differ.
bool blobs_differ(const Blob* a, const Blob* b) {
  // Lengths are compared in their encoded form, so "Ann" with length 3 equals a NUL-terminated
  // "Ann" with length 0.
  uint32_t la = text_len(a), lb = text_len(b);
  if (la != lb) return true;
  return a->data && b->data && la && memcmp(a->data, b->data, la) != 0;
}

// Borrows the text: the Blob is valid as long as text is, and must not be written through. NULL
// gives an empty Blob without data.
Blob text_view(const char* text) { return Blob{0, text ? (uint32_t)strlen(text) : 0, (uint8_t*)text}; }

// The peer entry of an item (counted, or NUL-terminated when its length is
// 0), found under account.
PeerEntry* item_peer(DBApp* app, const AccountHold* account, const Blob* item) {
  if (!item->data) return nullptr;
  if (item->len == 0) return get_peer(app, account, (const char*)item->data, 1);
  return get_peer_counted(app, account, item, 1);
}

// Counted copies of count NUL-terminated addresses (NULL ones empty);
// malloc'd, the caller frees it. NULL when count <= 0 or out of memory.
Blob* counted_list(const char** items, int32_t count) {
  if (!items || count <= 0) return nullptr;
  Blob* list = static_cast<Blob*>(calloc((size_t)count, sizeof *list));
  if (!list) return nullptr;
  // A NULL item becomes "" rather than being dropped, so positions still match the caller's. The
  // texts are not copied; freeing the list leaves them alone.
  for (int32_t i = 0; i < count; i++) list[i] = text_view(items[i] ? items[i] : "");
  return list;
}

// The key number that set_contact passes to profile_encode_full: 0 under the plain option, else
// the app id. Without a session state no option counts as set.
uint32_t key_number(DBApp* app) {
  const uint32_t options = app->state ? __atomic_load_n(&app->state->options, __ATOMIC_RELAXED) : 0;
  return (options & PROFILE_OPTION_PLAIN) ? 0 : app->get_app_id();
}

// ---- set_contact steps ----------------------------------------------------------

// Step 7: the small thumbnail of the stored picture named by tag 11 as the
// tag-12 blob; *loaded gets the buffer to free (NULL when none was read).
void load_thumbnail(DBApp* app, ProfileRecord* p, char** loaded) {
  *loaded = nullptr;
  // A thumbnail given by the caller is kept, and without a picture key there is nothing to look
  // up.
  if (text_len(&p->thumbnail) != 0 || text_len(&p->picture_key) == 0) return;
  Blob key = {0, text_len(&p->picture_key), p->picture_key.data};
  char path[DBAPP_NAME_MAX];
  path[0] = 0;
  if (app->profile_image_existing_path(&key, PROFILE_THUMB_VARIANT, path) < 0 || !path[0]) {
    // The thumbnails are asked for, but this profile goes out without one: the path is not looked
    // up again in this call.
    app->profile_image_make_thumbnails(&key);
    return;
  }
  uint32_t size = 0;
  *loaded = read_file(path, &size);
  // The thumbnail borrows the loaded buffer, which therefore has to outlive both the encoding and
  // the comparison in send_full_profile.
  if (*loaded) p->thumbnail = Blob{0, size, (uint8_t*)*loaded};
}

// Steps 4 to 8: prepares the profile of a contact, group or the own
// profile. full: own profile or group profile with bit 0 of tag 67.
int prepare_profile(DBApp* app, ContactRecord* c, bool own, bool full, char** loaded) {
  ProfileRecord* p = &c->profile;
  // The uid passed in has done its work once own is decided. Just the own profile gets one back,
  // taken from the engine.
  p->uid = 0;
  // A group is identified by its id and the own profile by the account's data, so an address from
  // the caller is dropped for both.
  if (own || p->group_id) {
    p->address = Blob{};
    p->value69 = 0;
  }
  if (own) {
    p->uid = app->get_linked_or_own_uid();
    // Fails before anything is stored or sent. A missing own address, in contrast, is accepted and
    // left empty.
    if (p->uid == 0) return -1;
    const char* address = app->get_address();
    if (address && *address) p->address = text_view(address);
  }
  if (!full) p->thumbnail = Blob{};
  // A bare profile skips the thumbnail and the tag values below, even when it is a full one.
  if (c->flag & CONTACT_FLAG_BARE) {
    p->flags = 4;
  } else if (full) {
    p->value13 = 0;
    // The byte beside the profile is the source of the encoded value. send_full_profile does the
    // reverse for the stored record, so that both sides compare alike.
    p->value48 = c->tag48_byte;
    p->value16 = c->tag16_byte;
    load_thumbnail(app, p, loaded);
  }
  if (!full) {
    // What a contact publishes about itself does not belong in the local profile. The private
    // fields are left in place, and these carry the local data.
    p->name = p->status = p->info = p->picture_key = p->text20 = Blob{};
  } else if (p->name.data) {
    Blob name = {0, text_len(&p->name), p->name.data};
    blob_trim(&name, nullptr);
    p->name = name;
  }
  return 0;
}

// Step 11: a contact's local profile, its sync flags and what the contact
// is told; its record is found under account.
int32_t save_contact_profile(DBApp* app, const AccountHold* account, ContactRecord* c, uint8_t* bytes, int32_t len,
                             uint32_t extra, bool own) {
  // Shortens the encoded bytes in place and gives the new length, negative on failure; the row is
  // saved without the thumbnail.
  len = tlv_remove(bytes, (uint32_t)len, PROFILE_TAG_THUMBNAIL);
  ContactRecord before;
  // Zeroed so that a contact without an earlier row counts as having had no flags, and the
  // comparison with before.synced below still works.
  memset(&before, 0, sizeof before);
  if (len < 0 || saveContact(store_in_use(app), c, &before, bytes, len, 0, 0) != 0) return -1;
  const Blob* address = &c->profile.address;
  // A group profile without bit 0 of tag 67 also comes this way and is done once its row is saved:
  // there is no contact to sync or tell.
  if (c->profile.group_id || own || !address->data || address->len == 0) return 0;
  // Packs the version above the low 16 bits of synced: synced 0x12345 contributes 0x2345. Higher
  // bits must not run into the version.
  const uint64_t flags = ((uint64_t)c->sync_version << CONTACT_SYNC_VERSION_SHIFT) | (c->synced & 0xFFFF);
  addContactsToSync(store_in_use(app), address, 1, flags, 0xFFFFFFFFu, 0, 0);
  // Comes after the queueing, so that the new entry is there for this sync.
  contact_sync(app, 0, 0);
  PeerEntry* entry = get_peer_counted(app, account, address, 0);
  // The row and the queue do not depend on a peer entry; when there is one, its copy of the flags
  // has to follow the row. The values are stored one by one, so a concurrent reader may briefly
  // see a mix.
  if (entry) {
    peer_swap_sync_flags(entry, c->synced);
    __atomic_store_n(&entry->contact_flags, c->flag, __ATOMIC_RELAXED);
    __atomic_store_n(&entry->flags_time, app->now_ms(), __ATOMIC_RELAXED);
  }
  const uint32_t told = c->synced & SYNC_FLAGS_TOLD;
  // The contact hears about a change of the told bits or an explicit extra, not about other sync
  // flags. Returning here also skips clear_online, so saving an unchanged block does not cancel
  // the subscription again.
  if (told == (before.synced & SYNC_FLAGS_TOLD) && !extra) return 0;
  char text[CONTACT_ADDRESS_MAX + 1];
  memcpy(text, address->data, address->len);  // saveContact refused longer addresses
  text[address->len] = 0;
  send_contact_flags(app, text, 0, told | extra);
  if (entry && (c->synced & CONTACT_BLOCK_CANCELS)) clear_online(app, entry);
  return 0;
}

// Step 12: an own or group profile goes to the service when it changed.
int32_t send_full_profile(DBApp* app, ContactRecord* c, uint8_t* bytes, int32_t len, bool own) {
  const uint32_t gid = c->profile.group_id;
  // Stays empty for a group, whose rows are found by gid. The own address is copied because the
  // store calls below take NUL-terminated text.
  char address[CONTACT_ADDRESS_MAX + 1] = "";
  if (own && c->profile.address.data) {
    uint32_t n = c->profile.address.len < CONTACT_ADDRESS_MAX ? c->profile.address.len : CONTACT_ADDRESS_MAX;
    memcpy(address, c->profile.address.data, n);
    address[n] = 0;
  }
  Blob where = text_view(address);
  // Must come before getContact, so that the new profile is compared with the row as it stands
  // without its local data.
  deleteContactData(store_in_use(app), address, gid, CONTACT_DATA_LOCAL);
  ContactRecord* stored = getContact(store_in_use(app), &where, gid, own ? 1 : 0, 0);
  // Without a stored row there is nothing to compare, and the profile is sent.
  bool changed = true;
  if (stored) {
    // profiles_differ compares this byte, so it is taken from the decoded profile before the call.
    stored->tag48_byte = (uint8_t)stored->profile.value48;
    changed = profiles_differ(c, stored) != 0;
    free(stored);
  }
  const uint32_t skip = app->sync_skip_id.load();
  // The skip id is a group id, or 1 for the own profile. Setting the very profile whose sync is
  // held back lifts the hold: a skip id of 40 ends with group 40, and stays for group 41.
  if (skip && ((gid && skip == gid) || (own && skip == 1))) app->suppress_contact_sync(0);
  if (changed) send_profile_request(app, own ? PROFILE_REQ_OWN : PROFILE_REQ_GROUP, 0, bytes, len);
  const uint32_t kept = c->flag & CONTACT_FLAGS_STORED;
  // The two masks split the stored flags into those the record has and the rest, so a flag missing
  // from the record is cleared. This is done even when nothing was sent.
  setContactFlags(store_in_use(app), address, gid, kept, CONTACT_FLAGS_STORED & ~kept);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int32_t profile_send(DBApp* app, int32_t code, ProfileRecord* profile, uint32_t key, Blob* items, int32_t count,
                     Blob* out) {
  // One byte more than the encoder's estimate; the size limit is tested with it included.
  const int32_t need = profile_encode_size(profile, items, count) + 1;
  if (need > (int32_t)PROFILE_SEND_MAX) {
    LOG_E("max profile size exceeded: %d\n", need);
    return -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc((size_t)need));
  if (!buf) return -1;
  // Reset before encoding, as the count read afterwards goes into the request.
  profile->item_count = 0;
  const int32_t len = profile_encode_full(buf, (uint32_t)need, profile, 0, items, count, key);
  if (len < 0) {
    free(buf);
    return -1;
  }
  // Code 0 encodes without sending.
  if (code) send_profile_request(app, code, profile->item_count, buf, len);
  // With out the buffer passes to the caller, who frees it; otherwise it ends here.
  if (out) {
    *out = Blob{0, (uint32_t)len, buf};
  } else {
    free(buf);
  }
  return 0;
}

// Compares just what is listed here: tag 48, the group flags, name, picture key, thumbnail and the
// private fields. A change in another field, such as status, gives 0 and so causes no request from
// set_contact.
int profiles_differ(const ContactRecord* fresh, const ContactRecord* stored) {
  if (fresh->tag48_byte != stored->tag48_byte) return 1;
  // Group flags matter only when the stored record is a group's.
  if (stored->profile.group_id && fresh->profile.group_flags != stored->profile.group_flags) return 1;
  const ProfileRecord* a = &fresh->profile;
  const ProfileRecord* b = &stored->profile;
  if (blobs_differ(&a->name, &b->name) || blobs_differ(&a->picture_key, &b->picture_key) ||
      blobs_differ(&a->thumbnail, &b->thumbnail))
    return 1;
  for (uint32_t i = 0; i < PROFILE_PRIVATE_COUNT; i++) {
    // Private fields are JSON and go to json_changed instead of a byte comparison.
    if (json_changed(&a->priv[i], &b->priv[i])) return 1;
  }
  return 0;
}

// Mask bit n stands for tag PROFILE_TAG_PRIVATE + 1 + n, for the 15 private tags. 1 means a
// private tag whose bit is missing. With mask 5 (bits 0 and 2) the first and third private tags
// give 0 and the second gives 1; tags outside the range give 0 whatever the mask is.
int profile_field_filter(uint32_t mask, uint32_t tag) {
  if (tag < PROFILE_TAG_PRIVATE + 1 || tag > PROFILE_TAG_PRIVATE + 15) return 0;
  return (mask & (1u << (tag - PROFILE_TAG_PRIVATE - 1))) ? 0 : 1;
}

// Copies the items that are not blocked to a new list, in their order, and returns the number left
// out. The list has room for all items and is freed by the caller; its Blobs still point at the
// texts of items.
int32_t mark_blocked_items(DBApp* app, const AccountHold* account, const Blob* items, int32_t count, Blob** kept,
                           int32_t* kept_count) {
  *kept = count > 0 ? static_cast<Blob*>(calloc((size_t)count, sizeof **kept)) : nullptr;
  *kept_count = 0;
  // An empty input leaves *kept NULL without being an error.
  if (count > 0 && !*kept) return -1;
  int32_t blocked = 0;
  for (int32_t i = 0; i < count; i++) {
    PeerEntry* entry = item_peer(app, account, &items[i]);
    // An item without a peer entry cannot be known as blocked and is kept.
    if (entry && is_blocked(app, entry)) blocked++;
    else (*kept)[(*kept_count)++] = items[i];
  }
  return blocked;
}

// The blocked items are found by their records of the installed account,
// and the request goes to the service under the same hold of the account
// (engine/holds.h), as a switch frees the records and the system uid.
int32_t DBApp::subscribe_presence(Blob* items, int32_t count, uint32_t gid, uint16_t tag59, uint32_t tag60,
                                  uint32_t duration_s, uint32_t flags) {
  return account_call_held(this, "subscribe_presence", (int32_t)-1, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore*) {
      if (count < 0 || (count > 0 && !items)) return -1;
      Blob* list = items;
      Blob* kept = nullptr;
      // With duration 0 the list is sent unfiltered, blocked contacts included.
      if (duration_s && count > 0) {
        // count goes in by value and comes back through its address: the loop runs over the old
        // number, and afterwards count is the number kept. Of 5 items with 2 blocked, 3 remain.
        if (mark_blocked_items(this, account, items, count, &kept, &count) < 0) return -1;
        if (count == 0) {
          free(kept);
          return 0;  // every one is blocked
        }
        list = kept;
      }
      ProfileRecord p;
      memset(&p, 0, sizeof p);
      p.group_id = gid;
      p.flags = flags;
      p.value58 = duration_s;
      p.value60 = tag60;
      p.value59 = tag59;
      int32_t r = profile_send(this, PROFILE_REQ_PRESENCE, &p, 0, list, count, nullptr);
      // list may point at kept, so it is freed after the request is encoded. It is NULL when
      // nothing was filtered.
      free(kept);
      return r;
    });
  });
}

int32_t DBApp::send_profile_query(const char* address, uint32_t gid) {
  if (str_is_blank(address) && gid == 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = gid;
  // A group id takes precedence: the address is dropped when both are given.
  return send_control_message(this, &p, PROFILE_REQ_QUERY, gid ? nullptr : address, CONTROL_NO_BODY, 1);
}

// ---------------------------------------------------------------------------
// set_contact
// ---------------------------------------------------------------------------

// The contact's record of the installed account follows the row: the call
// holds the account (engine/holds.h), as a switch frees the records.
int32_t DBApp::set_contact(ContactRecord* record) {
  // The account hold is taken outside and the store inside, the same order as in
  // subscribe_presence; keep it when adding calls.
  return account_call_held(this, "set_contact", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    return store_call(this, [&](MessageStore* held) {
      if (!isOpen(held) || !record) return -1;
      // The caller's record stays as it was: the steps below work on a copy.
      ContactRecord c = *record;
      // The extra bits are meant for the message to the contact. They leave synced here, so that
      // they reach neither the row nor the sync queue, and are added again in
      // save_contact_profile.
      const uint32_t extra = c.synced & CONTACT_SYNCED_EXTRA;
      c.synced &= ~(uint32_t)CONTACT_SYNCED_EXTRA;
      // Has to be decided before prepare_profile, which clears the uid.
      const bool own = (c.flag & CONTACT_FLAG_SELF) || is_own_uid(c.profile.uid);
      if (own && c.profile.group_id) {
        LOG_E("error: groupid set in self profile\n");
        return -1;
      }
      // A group counts as full by bit 0 alone: value67 of 3 is sent to the service, 2 is saved as
      // a local profile.
      const bool full = own || (c.profile.group_id && (c.profile.value67 & 1));
      char* loaded = nullptr;
      if (prepare_profile(this, &c, own, full, &loaded) != 0) return -1;
      const int32_t need = profile_encode_min_size(&c.profile) + 1;
      // An oversized profile and a failed allocation both leave bytes NULL, which makes len -1 and
      // the result -1 without a separate exit.
      uint8_t* bytes = need > (int32_t)PROFILE_SEND_MAX ? nullptr : static_cast<uint8_t*>(malloc((size_t)need));
      int32_t len = bytes ? profile_encode_full(bytes, (uint32_t)need, &c.profile, 0, nullptr, 0, key_number(this))
                          : -1;
      int32_t r = -1;
      if (len > 0)
        r = full ? send_full_profile(this, &c, bytes, len, own)
                 : save_contact_profile(this, account, &c, bytes, len, extra, own);
      free(loaded);  // the thumbnail read for the request (compared with the stored one first)
      free(bytes);
      return r;
    });
  });
}

// ---------------------------------------------------------------------------
// Contact operations
// ---------------------------------------------------------------------------

int32_t DBApp::suppress_contact_sync(uint32_t id) {
  // The deadline is stored before the id, so a thread that sees the new id does not find the
  // deadline of an earlier one. Id 0 ends the hold and clears the deadline.
  sync_skip_until.store(id ? now_ms() + CONTACT_SKIP_MS : 0);
  sync_skip_id.store(id);
  return 0;
}

void DBApp::enable_contact_sync(int32_t on) { sync_enabled.store((uint32_t)on); }

int32_t DBApp::load_contacts(const char* address, uint32_t gid, int32_t limit, int32_t options) {
  return store_call(this, [&](MessageStore* held) {
    // store_call may hand over a store that is not open, so the operation tests it itself.
    if (!isOpen(held)) return -1;
    return readContacts(held, address, gid, limit, this, options);
  });
}

int32_t DBApp::get_synced_state(const char* address) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    return (int32_t)getSyncedFlags(held, address);
  });
}

int32_t DBApp::sync_contacts(const char** items, int32_t count, uint64_t flags, uint32_t mask, uint32_t value,
                             int32_t option, int32_t start_now) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    if (count > 0) {
      Blob* list = counted_list(items, count);
      if (!list) return -1;
      // value is widened before the shift, as a 32-bit shift would lose its upper bits. The shift
      // binds tighter than the |, so flags stays unshifted.
      addContactsToSync(held, list, count, flags | (uint64_t)value << CONTACT_SYNC_VERSION_SHIFT,
                        mask | CONTACT_SYNC_MASK_HIGH, option, 0);
      free(list);
    }
    // Also reached with no items, which makes the call a plain start of the sync. A list that
    // could not be built returns before this.
    if (start_now) contact_sync(this, 0, 0);
    return 0;
  });
}

int32_t DBApp::set_contacts_sync_state(const char** items, int32_t count, uint32_t a, uint32_t b, uint32_t c,
                                       int32_t option, int32_t start_now) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    int r = 0;
    if (count > 0) {
      Blob* list = counted_list(items, count);
      if (!list) return -1;
      r = addContactsToSyncFlags(held, list, count, (int32_t)a, (int32_t)b, c, CONTACT_SYNC_STATE_MASK, option, 0);
      free(list);
    }
    // Runs even when adding failed; the failure is kept in r and reported afterwards.
    if (start_now) contact_sync(this, 0, 0);
    return r < 0 ? -1 : 0;
  });
}

int32_t DBApp::clear_contact_data(const char* address, uint32_t gid, int32_t kind) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    if (kind == CONTACT_CLEAR_RESET) {
      // A reset is a message to one contact, so it needs an address and refuses a group. No row is
      // changed.
      if (gid || str_is_blank(address)) return -1;
      send_contact_reset(this, address);
      return 0;
    }
    int32_t r = 0;
    if (kind >= 0 && kind < CONTACT_DATA_ROW) {
      r = deleteContactData(held, address, gid, kind);
    } else if (kind == CONTACT_DATA_ROW) {
      // Both parts are tried even if the first fails; one failure is enough for -1.
      int r1 = deleteContactData(held, address, gid, CONTACT_DATA_LOCAL);
      int r2 = deleteContactData(held, address, gid, CONTACT_DATA_PUBLIC);
      r = r1 < 0 || r2 < 0 ? -1 : 0;
      if (!str_is_blank(address)) {
        Blob item = text_view(address);
        // The deleted flag is given as value and as mask, and is queued before the contact_sync
        // below. A group without an address has nothing to queue.
        addContactsToSync(held, &item, 1, CONTACT_SYNC_DELETED, CONTACT_SYNC_DELETED, 0, 0);
      }
    }
    // Enters store_call again while this call still has the store. It comes after the deletions,
    // so that the contact is read in its new state; its result does not change r.
    load_contacts(address, gid, 0, 0);
    if (kind == CONTACT_DATA_ROW) contact_sync(this, 0, 0);
    return r;
  });
}

int32_t DBApp::check_contacts(const char** addresses, int32_t count) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    Blob* list = counted_list(addresses, count);
    // An empty or NULL list is an error here, unlike in sync_contacts.
    if (!list) return -1;
    for (int32_t i = 0; i < count; i++) list[i].len = 0;  // filled by the look-up
    int32_t r = check_synced_contacts(held, list, count);
    free(list);
    return r;
  });
}

// ---------------------------------------------------------------------------
// End-to-end state of peers
// ---------------------------------------------------------------------------

// Peers' states are saved and loaded from a peer look-up on any thread
// (a send's own: the store it holds).
int32_t DBApp::save_e2e_state(uint32_t uid, const char* address, const void* bytes, int32_t len) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    return set_e2e(held, uid, address, bytes, len);
  });
}

// state_out is input and output: data and len come in as the caller's buffer and its capacity, and
// leave as the state and its length. Without a row the result is 0 with length 0 and data
// unchanged.
int32_t DBApp::load_e2e_state(const char* address, Blob* state_out) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held) || !state_out) return -1;
    SqlArg arg = sql_text(address);
    sqlite3_stmt* st = sql_prepare(held, "select ep from contacts where address=?", &arg, 1, "getBlobValue");
    if (!st) return -1;
    // Saved before len is cleared, because the same field carries the capacity in and the length
    // out.
    const uint32_t capacity = state_out->len;
    uint8_t* own_buffer = state_out->data;
    state_out->len = 0;
    int changed = 0;
    int r = 0;
    if (store_step(held, st, &changed) == SQLITE_ROW) {
      const void* value = sqlite3_column_blob(st, 0);
      const uint32_t len = (uint32_t)sqlite3_column_bytes(st, 0);
      uint8_t* target = own_buffer;
      // The closing NUL needs a byte of its own: with a capacity of 64, a state of 63 bytes fits,
      // while one of 64 gets a new buffer of 65.
      if (!own_buffer || len + 1 > capacity) target = static_cast<uint8_t*>(malloc((size_t)len + 1));
      if (!target) {
        r = -1;
      } else {
        // An empty or NULL column may give a NULL pointer, which memcpy must not get.
        if (len) memcpy(target, value, len);
        target[len] = 0;
        if (target != own_buffer) {
          state_out->data = target;
          // Type 1 marks data as a new malloc'd buffer that the caller has to free; the buffer
          // passed in remains the caller's.
          state_out->type = 1;
        }
        state_out->len = len;
      }
    }
    // Comes after the copy, as value belongs to the statement. The out-of-memory case passes here
    // too, so the statement is released on each path.
    sqlite3_finalize(st);
    return r;
  });
}
