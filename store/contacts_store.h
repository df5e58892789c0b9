// The contacts table store: one row of table contacts per contact address
// (gid 0) and one per group (gid set, empty address), holding the uid, the
// local profile (lp, as the application set it) and the public one (p, as
// the service sent it), the end-to-end state (ep), times (ts, lastseen, prts,
// oets, udts), the contact flags (flag) and the group counters (gmc, gmts).
// This module reads rows into ContactRecords for the application, writes
// them back, and answers the small look-ups of the other store parts.
//
// Every value (addresses, ids, flags, times, profile bytes) is bound as a
// parameter; an address may hold any character.
#pragma once

#include <cstdint>

#include "engine/profile.h"  // ProfileRecord
#include "runtime/pool.h"    // Blob

class INotify;
struct BlobValue;
struct MessageStore;

enum : uint32_t {
  CONTACT_FLAG_LEFT = 0x80,            // group: the account left; contact: resync asked
  CONTACT_FLAG_HAS_PUBLIC = 0x200,     // reported only: the row has a public profile
  CONTACT_FLAG_JOINED = 0x2000,        // group: the account joined
  CONTACT_FLAGS_KEPT = 0xC0022,        // bits a service update never changes
  CONTACT_FLAGS_GROUP_KEPT = 0x2080,   // kept as well with keep-group-flags
  CONTACT_OPTION_NEW = 0x4000000,      // reported only: existed before the first contact sync
  CONTACT_OPTION_DELETED = 0x8000000,  // readContacts: report contacts synced as deleted too
  CONTACT_SYNC_DELETED = 0x4000,       // sync flag: the contact was deleted
  CONTACT_RESERVED_GID_MAX = 31,       // groups 1 to 31 are never reported
  CONTACT_ADDRESS_MAX = 256,           // longest address saveContact takes
  CONTACT_JSON_SLACK = 512,            // room beyond the fields of a profile's JSON
};

// One contact or group as handed to the application (on_profile,
// on_profile_entry) and returned by getContact.
struct ContactRecord {
  uint32_t uid;            // uid of the row
  uint32_t udts;           // s: last uid check
  uint32_t prts;           // s: profile time
  uint64_t ts;             // ms: the row was written
  uint64_t lastseen;       // ms: last seen
  uint32_t flag;           // contact flags plus option bits
  uint32_t synced;         // the contact's sync flags (synced.f); 0 for groups
  uint16_t gmc;            // group member count
  uint8_t public_profile;  // 1: profile is (to be stored as) the public one (p), 0 the local (lp)
  uint8_t tag16_byte;      // the application's value for the profile's tag 16; not filled by the store
  uint8_t tag48_byte;      // the application's value for tag 48; not filled by the store
  uint32_t sync_version;   // version (high 16 bits) for the sync flags, used by set_contact
  ProfileRecord profile;   // decoded; its uid, group id and address are the row's
  Blob local_json;         // JSON of the local profile; empty when none
  Blob e2e;                // the stored end-to-end state (ep); empty when none
};

// ---- Reading rows ---------------------------------------------------------

// Reports the rows of the group gid, else of address (gid 0), else every
// row, contacts with the newest received one-to-one message first, at most
// limit (none when limit <= 0): one on_profile call per row, stopping at a
// negative answer. options (CONTACT_OPTION_*) are added to each row's flags.
// Skipped: groups 1 to 31, rows with neither profile, contacts synced as
// deleted (unless CONTACT_OPTION_DELETED). The record and its texts live for
// the call. 0, or -1 when the query failed.
int readContacts(MessageStore* store, const char* address, uint32_t gid, int32_t limit, INotify* target,
                 int32_t options);
// The row of the own account (self), else of the group, else of address:
// its local (local != 0) or public profile decoded without decrypting
// private fields, uid, ts, lastseen, flag, prts. One allocation holding the
// record and the profile's bytes (the caller frees it with free), or NULL.
ContactRecord* getContact(MessageStore* store, const Blob* address, uint32_t gid, int32_t self, int32_t local);

// ---- Writing rows ---------------------------------------------------------

// Stores the profile bytes of rec (the row of rec->profile.group_id, else of
// rec->profile.address, else of its uid) as the public or local profile,
// with rec's uid, prts, flag, ts and lastseen. Flags: the stored
// CONTACT_FLAGS_KEPT bits (and CONTACT_FLAGS_GROUP_KEPT for a group with
// keep_group_flags) stay; a public profile keeps every stored bit and adds
// CONTACT_FLAG_PUBLIC; a local one keeps the stored prts. Duplicate rows of
// an address are removed first, the newest kept. out (optional) gets the
// stored flag and sync flags. 0 stored, 0 skipped (update_only and no row),
// -1 refused or failed.
int saveContact(MessageStore* store, ContactRecord* rec, ContactRecord* out, const void* bytes, int32_t len,
                int32_t update_only, int32_t keep_group_flags);
// Builds a profile's display JSON into private field 0 unless that field
// already holds an object: "m_name" and "m_im_0" (with_names only),
// "status", "info", "other", each a string, from the profile's text fields;
// nothing when all are empty. The text is kept in buffer (data malloc'd and
// grown as needed, len its capacity; the caller frees data). 0, or -1
// without a buffer or memory.
int encodeProfileJson(Blob* buffer, ProfileRecord* profile, int32_t with_names);

// ---- Look-ups and small updates ---------------------------------------------

// flag of the group, 0 when none.
uint32_t getGroupFlags(MessageStore* store, uint32_t gid);
// Rows of the group, else of address.
int countContact(MessageStore* store, const char* address, uint32_t gid);
// Sets lastseen (ms) of the group's row and of address's rows. 0.
int setLastSeen(MessageStore* store, const char* address, uint32_t gid, uint64_t ms);
// lastseen of address, 0 when none.
uint64_t getLastSeen(MessageStore* store, const char* address);
uint64_t getMaxGroupId(MessageStore* store);
// The newest profile time of the groups (groups != 0) or of the contacts.
uint64_t getMaxProfileTime(MessageStore* store, int32_t groups);
// prts of uid's row and its flag in *flag; 0 and 0 when none.
uint32_t getProfileTimeByUid(MessageStore* store, uint32_t uid, int32_t* flag);
// Online expiry (oets, ms) of address; default_ms when none.
uint64_t getOnlineExpiry(MessageStore* store, const char* address, uint64_t default_ms);
// Changed rows, or -1.
int setOnlineExpiry(MessageStore* store, const char* address, uint64_t ms);

// ---- End-to-end state ---------------------------------------------------------

// Stores a peer's end-to-end state in address's row (gid 0), making the
// row with uid when missing. Changed rows; 0 on a step error; -1 for a NULL
// address or blob, len <= 0, no database or a failed prepare.
int set_e2e(MessageStore* store, uint32_t uid, const char* address, const void* blob, int32_t len);
// The stored state of address (getBlobValue's result and output).
int getE2e(MessageStore* store, const char* address, BlobValue* out);

// ---- Whole tables -------------------------------------------------------------

int deleteAllMessages(MessageStore* store);
int deleteAllContacts(MessageStore* store);
// Frees a value of the settings reader (getKeys); NULL is ignored.
void freeKeyValue(char* value);
