// The store's record of what the application was told: which received
// messages and statuses a write of the store covers, and how far their
// telling got.
//
// A write whose rows the application is to be told of (a received batch, a
// status) writes, in its own transaction, one record: the settings row
// "told-<writer>" whose blob lists the entries in the order they are told,
// under a token new for each record. The writer is one open store; it holds
// a cursor file beside the database, "<database>.kestro-told-<writer>",
// locked for as long as the store is open. After each callback the cursor
// takes (token, entries told): 12 bytes stored into a view shared with the
// file (fd_map_shared; one pwrite where there is none), without a sync: a
// killed process leaves them in the system's cache. The next record
// replaces the row; the store's close removes the row and the file.
//
// At a start (told_adopt) the records of writers that no process holds any
// more are taken over: the entries their cursor had not passed are owed to
// the application, at most the one whose callback a kill cut short was
// told before. A cursor with another token (lost, or the record's commit
// was not followed by its first step) owes the whole record: told again,
// never lost. A record without its cursor file came from another file (a
// backup, a copy) and is dropped untold. Once that is committed, cursors no
// process holds (of writers killed before their first record) are removed. Rows marked with the untold flag
// bit (MSG_FLAG_UNTOLD, store/message_rows.h) by earlier versions are owed
// once and lose the bit.
//
// A status whose row does not show that it was told (a "read", which also
// marks earlier rows; a status of a message without a row) leaves a note
// instead: the settings row "status-told-<id>-<status>" (its time in ms in
// val), written in the transaction that takes the status, so that the
// status coming again finds it. Notes older than TOLD_NOTE_KEEP_MS go at a
// start (told_adopt). A status of a message without a row is told even when
// its note cannot be written (a full disk: nothing else would bring it);
// the record then keeps it in memory, so that it coming again is not told
// twice, until a later note's transaction or the store's close writes its
// note.
//
// Every value of these statements (names, blobs, flag bits) is bound.
#pragma once

#include <cstdint>

struct MessageStore;

enum : uint64_t {
  TOLD_NOTE_KEEP_MS = 7ull * 24 * 3600 * 1000,  // a told note is kept this long
};

enum : int32_t {
  TOLD_UNNOTED_MAX = 64,  // told statuses kept in memory for want of their note
};

enum : uint16_t {
  TOLD_MESSAGE = 1,  // a stored received message, told from its row
  TOLD_STATUS = 2,   // a status of a message, told as the status entry holds it
};

// One thing told: a message (status: the row's) or a status report.
struct ToldEntry {
  uint64_t id;
  uint16_t status;
  uint16_t kind;  // TOLD_MESSAGE or TOLD_STATUS
};

// The told record of one open store (MessageStore::told). Worker thread,
// under a transaction of the store for the write.
struct ToldRecord {
  int fd;            // the cursor file, held; -1 until the first record
  uint8_t* view;     // its shared view, NULL when it is written with pwrite
  char key[32];      // the settings name, "told-<writer>"
  uint64_t token;    // the token of the last record written
  uint64_t adopted;  // 1 once told_adopt ran for this store
  // Statuses told whose note could not be written, oldest first. Under
  // the connection's mutex: any thread may report a status.
  ToldEntry unnoted[TOLD_UNNOTED_MAX];
  int32_t unnoted_count;
};

// Sets up an empty record (no file yet).
void told_init(ToldRecord* record);
// Writes the notes still kept in memory, removes the store's record row
// (when the database is open) and its cursor file.
void told_close(MessageStore* store);
// Writes the record of count entries (count > 0) under a new token; inside
// the transaction of the rows they cover. 0, or -1 (the transaction then
// fails: nothing of it is told).
int told_write(MessageStore* store, const ToldEntry* entries, int32_t count);
// Notes that status of id is told, inside the caller's transaction, with
// the notes kept in memory: 1 when it is new, 0 when it was told before (a
// note, or kept in memory), -1 when the notes could not be written.
int told_note(MessageStore* store, uint64_t id, uint16_t status);
// Commits the transaction of told_note (store_batch_commit); once it is
// committed, the notes kept in memory that it wrote are let go. 0, or -1.
int told_note_commit(MessageStore* store);
// Status of id is told although told_note failed: kept in memory until a
// later told_note's transaction or the close writes its note (beyond
// TOLD_UNNOTED_MAX the oldest is let go, and may be told again). 1 when it
// is new, 0 when it was kept already (told before).
int told_note_unwritten(MessageStore* store, uint64_t id, uint16_t status);
// The telling of the record written last has reached told entries (0 once
// committed, before the first callback).
void told_advance(MessageStore* store, uint32_t told);
// Takes over the records of writers no process holds and the rows marked
// untold, in one transaction that also drops the notes past
// TOLD_NOTE_KEEP_MS and writes them as this store's own
// record (told_advance then walks it). The entries owed, in order, into a
// malloc'd array (*entries, NULL when none; the caller frees it). Their
// count, 0, or -1 when the transaction failed (nothing changed).
int32_t told_adopt(MessageStore* store, ToldEntry** entries);
