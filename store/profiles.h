// Profile requests: how the own profile, contacts and groups reach the
// service. A profile request is a control message (store/control.h) to the
// service whose type is the request code and whose body is a profile
// (engine/profile.h), optionally with a list of addresses as its items.
//
// DBApp::set_contact keeps a contact's local profile in the contacts table
// and its sync flags in the synced table; the own profile and group
// profiles are sent to the service (which sends the public profile back)
// when they changed. The contact operations of the IKestro interface that
// forward to the contacts and synced stores live here too
// (store/profiles.cpp); the group requests and member lists are in
// store/groups.h.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

class DBApp;
struct AccountHold;
struct ContactRecord;
struct ProfileRecord;

// Request codes (the control message's type).
enum : int32_t {
  PROFILE_REQ_OWN = 32,            // the own profile (changed)
  PROFILE_REQ_PRESENCE = 39,       // presence subscription for addresses
  PROFILE_REQ_GROUP = 40,          // create, change or remove a group
  PROFILE_REQ_MEMBERS = 41,        // change a group's members
  PROFILE_REQ_MEMBERS_ASK = 42,    // ask for a group's members
  PROFILE_REQ_GROUP_PROFILE = 44,  // change a group's settings
  PROFILE_REQ_GROUPS = 45,         // ask for the groups
  PROFILE_REQ_QUERY = 34,          // ask for a profile (plain control message)
};

enum : uint32_t {
  PROFILE_SEND_MAX = 16384,          // largest encoded profile request
  PROFILE_ITEM_SKIPPED = 512,        // an item length the list encoder leaves out
  PROFILE_OPTION_PLAIN = 0x80000,    // session options: own private fields not encrypted
  CONTACT_SYNCED_EXTRA = 0x3000000,  // set_contact: synced bits that only force telling the contact
  CONTACT_SYNC_VERSION_SHIFT = 16,   // the sync flags' version sits in the high half
  CONTACT_FLAGS_STORED = 0x22,       // the own/group flag bits set_contact stores
  CONTACT_FLAG_BARE = 0x80,          // set_contact: the profile goes out with tag 15 = 4 only
  CONTACT_BLOCK_CANCELS = 0x44,      // blocking bits that cancel the presence subscription
  CONTACT_SKIP_MS = 5000,            // suppress_contact_sync: how long the id is skipped
  CONTACT_SYNC_MASK_HIGH = 0xFFFF0000,
  CONTACT_SYNC_STATE_MASK = 0xFFFF4003,
  CONTACT_CLEAR_RESET = 4,    // clear_contact_data: tell the contact (code 517)
  PROFILE_THUMB_VARIANT = 2,  // the small thumbnail of a stored profile picture
  PROFILE_TAG_THUMBNAIL = 12,
};

// Encodes profile with count items (key_number: private-field key, 0 none)
// and, with a non-zero code, sends it as that profile request with the
// profile's item count as its argument. With out, the encoded buffer is
// handed over (out->data malloc'd, the caller frees it); otherwise freed.
// 0, or -1 when the encoding would exceed PROFILE_SEND_MAX (logged) or
// fails.
int32_t profile_send(DBApp* app, int32_t code, ProfileRecord* profile, uint32_t key_number, Blob* items, int32_t count,
                     Blob* out);
// 1 at the first difference between a new own or group profile and the
// stored one, else 0: tag48_byte, tag 65 (stored groups), the name, picture
// key and thumbnail bytes, then the private fields as JSON.
int profiles_differ(const ContactRecord* fresh, const ContactRecord* stored);
// 1 (remove) for tags 97 to 111 whose bit (tag - 97) is clear in mask.
int profile_field_filter(uint32_t mask, uint32_t tag);
// A new list (*kept, malloc'd, the caller frees it) of the count items
// without the addresses whose contact is blocked (store/contact_checks.h
// is_blocked); *kept_count gets its length. The caller's items are not
// changed. The records are found under account (engine/peers.h). The number
// left out, or -1 when out of memory.
int32_t mark_blocked_items(DBApp* app, const AccountHold* account, const Blob* items, int32_t count, Blob** kept,
                           int32_t* kept_count);
