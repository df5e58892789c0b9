// Read sessions: cursors through the stored messages that the application
// opens for one conversation (a peer or a group), a text search, all
// messages, or the conversation summary. Each read hands the next page of
// rows to a listener through the row reader (store/message_query.h).
//
// A DBApp keeps every open session in its read_sessions list (link).
#pragma once

#include <cstdint>

#include "runtime/timer.h"  // ListItem

class DBApp;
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
  uint32_t id;             // random, non-zero, unique among the open sessions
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
  int32_t paused;          // 1 while the receipts are paused
  int32_t closed;          // 1 once the close has been counted
  uint32_t flags;          // RS_* flags given at opening
  int32_t allocated;       // 1 when the record was allocated by the store
  int32_t sync_requested;  // 1 once a server sync was asked for (or nothing older remains)
};
