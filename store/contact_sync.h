// Contact sync: keeps the contacts and synced tables in step with the
// service's contact list. A request (code 31) carries the positions this
// device holds in the service's list and the synced rows that changed here;
// the reply (code 32) brings profiles, sync flags and new positions; notices
// (25) and flag lists (37) start or continue a sync.
//
// State: the saved fields are the session state's (sync_answer_ms,
// sync_request_ms, sync_wait_ms, sync_position, _2, _3, sync_flags,
// maintenance_flags); they are written under the state lock, marked for
// saving, and read atomically anywhere. The unsaved ones (sync_last_row,
// sync_explicit, sync_deferred, sync_requests) are DBApp's atomics.
// sync_lock orders only the second can_sync_contacts check: two threads may
// build requests one after the other.
//
// Every account code here acts only after the control sender check (the
// system uid or an own uid, store/control.h).
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

class DBApp;
struct MessageParams;
struct ProfileRecord;

enum : uint32_t {
  SYNC_ENTRY_RESYNC = 0x4,          // entry: re-apply the local flags, contact flag 0x80
  SYNC_ENTRY_MORE = 0x8,            // positions entry: more is waiting, ask again at once
  SYNC_ENTRY_POSITIONS = 0x40,      // the entry is a positions entry
  SYNC_ENTRY_GROUPS = 0x80,         // positions entry: keep no positions, ask for groups
  SYNC_ENTRY_SKIP = 0x200,          // skip the entry
  SYNC_REQUEST_POSITIONS = 0x1000,  // request: positions only
  SYNC_REQUEST_SMALL = 1024,        // buffer of a positions-only request
  SYNC_REQUEST_LARGE = 16384,       // buffer of a request with rows
  SYNC_ANSWER_WAIT_MS = 5000,       // a newer message shows an unanswered request is lost
  SYNC_ONLINE_WAIT_MS = 10000,      // or the connection has been up this long
  SYNC_NOTICE_PAUSE_MS = 50,        // pause before a notice's request
  SYNC_NEW_REPORT_MS = 15000,       // profiles older than the first sync are reported as such this long
  SYNC_HOPS_MAX = 3,                // forwards of a linked device's request
  SYNC_LIST_RESET = 1u << 26,       // code 37 flags: the list is complete
  SYNC_LIST_MUST_HAVE = 1u << 15,   // code 37 flags: the new bits must be present
  SYNC_LIST_CHANGED = 1u << 27,     // code 37 flags: store as changed
  SYNC_CONTACT_LISTED = 0x1000,     // contact flag: listed in the latest complete list
  SYNC_NOTICE_TOKENS = 0x10,        // code 25: send the push tokens again
  SYNC_NOTICE_RESET = 0x80,         // code 25: positions A and B back to 0
  SYNC_NOTICE_RESYNC = 0x4,         // code 25: a positions-only request is wanted
  SYNC_NOTICE_SYNC = 0x1,           // code 25: a sync is asked for
};

// 1 when a request may be sent now (online, and the last one answered or
// lost), else 0.
int can_sync_contacts(DBApp* app);
// Builds and sends a request: the synced rows after position B that carry
// the first row's flags (at most the session's sync batch), or with
// positions_only the group positions alone. Nothing goes when there are no
// rows and no explicit request is waiting; a request that may not go now,
// or that the engine refused (the request time is then the earlier one
// again), is deferred. count goes out as tag 42 (the hop count). 0.
int32_t request_contact_sync(DBApp* app, int32_t explicit_sync, int32_t positions_only, int32_t count);
void contact_sync(DBApp* app, int32_t explicit_sync, int32_t positions_only);
// A deferred request, or a notice's wish before any request: sent now.
void contact_sync_if_pending(DBApp* app);
// Code 32: stores the reply's contacts, moves the positions and asks again
// when the reply says so. A reply with an entry of another installation is
// ignored from that entry on. 0.
int32_t process_contact_sync(DBApp* app, const void* body, int32_t len);
// Code 25 (flags = arg). 0.
int32_t handle_sync_flags(DBApp* app, MessageParams* params, uint64_t flags);
// Code 37: the sync flags of many contacts.
int32_t process_contact_flags_list(DBApp* app, MessageParams* params, const void* body, int32_t len, uint64_t arg);
// Takes the service's (or a linked device's) flags for address. 1 when the
// flags were stored, else 0.
int apply_synced_contact(DBApp* app, uint32_t uid, const Blob* address, uint64_t flags, uint32_t version, int32_t reset,
                         int32_t must_have, int32_t changed);
// The profile's thumbnail into the image cache unless there already. 0, or
// -1 when the profile carries no picture.
int save_profile_image(DBApp* app, ProfileRecord* profile);
// Drops from the encoded profile the private fields the viewer may not see.
// The new length (len when nothing was dropped), 0 on failure.
int32_t strip_private_fields(ProfileRecord* profile, uint8_t* encoded, int32_t len);
