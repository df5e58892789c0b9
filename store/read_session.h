// Read sessions: cursors through the stored messages that the application
// opens for one conversation (a peer or a group), a text search, all
// messages, or the conversation summary. Each read hands the next page of
// rows to a listener through the row reader (store/message_query.h).
//
// A DBApp keeps every open session in its read_sessions list (link).
// Application threads open, read and close sessions while the engine worker
// finds them (rows of a server sync). A record is used only while held: a
// lookup holds it (users, under the list's mutex) and read_session_release
// lets it go; a close takes it out of the list at once and the last holder
// frees it, so a session closed on one thread is never freed under another.
//
// Locks: the list's mutex, then DBApp::rs_lock (the counters rs_open,
// rs_receipts, rs_active, the receipt_* and unread fields of peer entries
// and each record's paused and closed). Neither is held while a message is
// sent or a statement runs.
#pragma once

#include <cstdint>

#include "runtime/timer.h"  // ListItem

class DBApp;
struct MessageParams;
struct MessageStore;
struct PeerEntry;

// Read-session flags (ReadSessionInfo::flags).
enum : uint32_t {
  RS_RECEIPTS = 0x1,          // read receipts: the conversation counts as displayed
  RS_UNREAD_ONLY = 0x2,       // only rows with status 18 (received, not read)
  RS_ASCENDING = 0x4,         // oldest first (default newest first)
  RS_SUMMARY = 0x10,          // the newest row of every conversation
  RS_LISTED_STATUSES = 0x20,  // only the statuses selected by RS_UNREAD_ONLY and RS_STATUS_2x
  RS_THREADS = 0x40,          // summary per conversation and thread
  RS_FILES_ONLY = 0x80,       // only rows that carry a file path
  RS_CLOSE = 0x200,           // close the session
  RS_STATUS_21 = 0x1000,      // include rows with status 21 (excluded by default)
  RS_STATUS_22 = 0x2000,      // include rows with status 22 (excluded by default)
  RS_STATUS_23 = 0x4000,      // include rows with status 23 (excluded by default)
  RS_NO_PRESENCE = 0x20000,   // do not query the peer's presence when the session opens
};

// One open read session.
struct ReadSessionInfo {
  uint32_t id;             // from the CSPRNG, non-zero, unique among the open sessions
  ListItem link;           // membership in DBApp::read_sessions; payload = this record
  PeerEntry* peer;         // single-conversation sessions only; not owned
  DBApp* app;              // owner
  char* search;            // text searched in message bodies; owned copy, NULL when none
  char* address;           // peer address; owned copy, NULL when none
  uint32_t gid;            // group id; 0 when none
  uint64_t thread_id;      // thread filter; 0 = all threads
  uint64_t upper_ms;       // upper time bound of ascending reads
  uint64_t cursor_ms;      // `when` of the last row read; 0 before the first row
  void* listener;          // the caller's opaque pointer, handed back with every row
  int32_t receipts;        // 1 when read receipts are active
  int32_t paused;          // 1 while the receipts are paused; rs_lock
  int32_t closed;          // 1 once the close has been counted; rs_lock
  uint32_t flags;          // RS_* flags given at opening
  int32_t allocated;       // 1 when the record was allocated by the store
  int32_t sync_requested;  // RS_SYNC_* (0: none out); atomic
  int32_t users;           // holders (lookups not yet released); the list's mutex
  int32_t unlinked;        // taken out of the list: the last holder frees it; the list's mutex
};

// ReadSessionInfo::sync_requested: a server sync is out (its end not yet
// told), or nothing older remains (no request goes); 0: neither.
enum : int32_t {
  RS_SYNC_ASKED = 1,
  RS_SYNC_ENDED = 2,
};

// Kinds of read_session_counters.
enum : int32_t {
  RS_COUNT_OPEN = 1,
  RS_COUNT_CLOSE = 2,
  RS_COUNT_PAUSE = 3,
  RS_COUNT_RESUME = 4,
};

// ---- Records (MessageStore operations) ---------------------------------------

// Fills a session record (NULL: a new one, allocated) for the address and
// search text (owned copies when given), gid and flags; every other field
// is cleared. The record, or NULL when out of memory.
ReadSessionInfo* initReadSession(MessageStore* store, ReadSessionInfo* session, const char* address, uint32_t gid,
                                 uint32_t flags, const char* search);
// Frees the copies, and the record when initReadSession allocated it.
void freeReadSession(MessageStore* store, ReadSessionInfo* session);

// ---- Sessions of a DBApp (store/read_session.cpp) ----------------------------

// The open session with that id, held (release it with
// read_session_release); NULL for id 0 or none.
ReadSessionInfo* read_session_find(DBApp* app, uint32_t id);
// Lets a held session go; the last holder of a closed one frees it.
void read_session_release(DBApp* app, ReadSessionInfo* session);
// Takes a held session out of the list and releases it (it is freed once
// no other thread holds it). 0, or -1 when another thread closed it first.
int read_session_close(DBApp* app, ReadSessionInfo* session);
// Closes every open session (the account's scope ends, store/dbapp.h): each
// is counted closed, forgets its peer entry and is freed once no other
// thread holds it.
void read_sessions_close_all(DBApp* app);
// Counts the opening, close, pause or resume (RS_COUNT_*) of a
// single-conversation session in its peer entry, under rs_lock.
void read_session_counters(DBApp* app, ReadSessionInfo* session, int kind);

// ---- Read state of conversations --------------------------------------------

// Marks the conversation of entry read up to its receipt_ms when a read
// receipt waits (receipt_mid).
void mark_session_read(DBApp* app, PeerEntry* entry);
// Sends the read receipt the entry waits with (receipt_mid), then clears it.
void send_session_read_receipt(DBApp* app, PeerEntry* entry);
// Unread bookkeeping of the conversation of a message that passes the
// receive path: a summary row sets the counter (its channel), a received
// row from the wire counts one up (or marks the counter stale while a
// session is open on it), a session row counts down (19: to 0).
void count_unread(DBApp* app, MessageParams* params, PeerEntry* entry);
// The unread counter of the entry and the time it was taken (0: stale).
int32_t peer_unread(DBApp* app, const PeerEntry* entry, uint64_t* unread_ms);
