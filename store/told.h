// The store's record of what the application was told: which received
// messages and statuses a write of the store covers, and how far their
// telling got.
//
// The store's rows live in the settings table under names the
// application's settings calls neither write, read, count, list nor delete
// (SETTINGS_OWN_PREFIX, store/settings_store.h).
//
// A write whose rows the application is to be told of (a received batch, a
// status) writes, in its own transaction, one record: the settings row
// "<own>told-<writer>" whose blob lists the entries in the order they are
// told, under a token new for each record (earlier versions named the
// database file's device and inode in val; it is not read). The writer is one
// open store; it holds a cursor file beside the database,
// "<database>.kestro-told-<writer>", locked for as long as the store is
// open. After each callback the cursor takes (token, entries told): 12
// bytes stored into a view shared with the file (fd_map_shared; one pwrite
// where there is none), without a sync: a killed process leaves them in
// the system's cache. The next record replaces the row; after the last
// callback of a record the row goes (told_done), and the store's close
// removes the row and the file. A status told inside a callback of a
// record being told writes no record of its own (it would replace the one
// being told): it is told without one, as on an application thread.
//
// At a start (told_adopt) the records of writers that no process holds any
// more are taken over: the entries their cursor had not passed are owed to
// the application, at most the one whose callback a kill cut short was
// told before. A cursor with another token (lost, or the record's commit
// was not followed by its first step) owes the whole record: told again,
// never lost; so does a record whose cursor file is gone, whatever the
// database file's identity (another mount, a copy or a rename of the file
// is still the user's history). Only what the store itself stripped or
// restored is dropped untold: a restore through the store drops every
// record it brought (told_restored), and a backup it writes holds none
// (told_copy_strip). Cursor files no process holds beside a database that
// is gone (renamed, moved, removed) are removed at a start in their
// folder: gone as the file system answers for the database's name, not by
// the spelling of the folder's names; those beside another name of the
// open database (another spelling on a folder that ignores case, another
// link) are taken over with its own. Nothing of a
// record taken over, its cursor file included, goes before the
// transaction that takes it over committed: a take-over that fails, or a
// kill before its commit, leaves both for the next start. Once that is
// committed, the cursors no process holds (of writers killed before their
// first record too) are removed, and the statuses they kept without their
// note (below) are noted in that transaction. Rows marked with the
// untold flag bit (MSG_FLAG_UNTOLD, store/message_rows.h) by earlier
// versions are owed once and lose the bit. Earlier versions' records
// ("told-<writer>") and notes ("status-told-<id>-<status>") are taken over
// where they decode as the store's once per file, by the first take-over
// (or restore) of a file written before the store's rows had their own
// names, which marks the file in its transaction; a new file is marked by
// its schema's creation (told_names_new_file). Rows of such names are the
// application's otherwise, and always in a marked file.
//
// A status whose row does not show that it was told (a "read", which also
// marks earlier rows; a status of a message without a row) leaves a note
// instead: the settings row "<own>status-told-<id>-<status>" (its time in
// ms in val), written in the transaction that takes the status, so that
// the status coming again finds it. Notes older than TOLD_NOTE_KEEP_MS go
// at a start (told_adopt) and, while the store runs, with a later note at
// most every TOLD_NOTE_SWEEP_MS. A status of a message without a row is
// told even when its note cannot be written (a full disk: nothing else
// would bring it); the record then keeps it in memory and in the cursor
// file (after the cursor, with room made at the store's start), so that it
// coming again is not told twice, until a later note's transaction, the
// store's close or, after a kill or a close that could not write it, the
// next start writes its note.
//
// Every value of these statements (names, blobs, flag bits) is bound.
#pragma once

#include <cstdint>

struct MessageStore;
struct sqlite3;

enum : uint64_t {
  TOLD_NOTE_KEEP_MS = 7ull * 24 * 3600 * 1000,  // a told note is kept this long
  TOLD_NOTE_SWEEP_MS = 3600ull * 1000,          // notes past their age go this often while running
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
  char key[32];      // the settings name, "<own>told-<writer>"
  uint64_t token;    // the token of the last record written
  uint64_t adopted;  // 1 once told_adopt ran for this store
  uint64_t swept;    // engine time (ms) notes past their age last went
  int32_t telling;   // 1 while the callbacks of the record written last run (atomic)
  // Statuses told whose note could not be written, oldest first. Under
  // the connection's mutex: any thread may report a status.
  ToldEntry unnoted[TOLD_UNNOTED_MAX];
  int32_t unnoted_count;
};

// Sets up an empty record (no file yet).
void told_init(ToldRecord* record);
// Writes the notes still kept in memory, removes the store's record row
// (when the database is open) and its cursor file (which stays, keeping
// them for the next start, when the notes cannot be written).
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
// Status of id is told although told_note failed: kept in memory (and in
// the cursor file, when the store has one) until a later told_note's
// transaction, the close or the next start writes its note (beyond
// TOLD_UNNOTED_MAX the oldest is let go, and may be told again). 1 when it
// is new, 0 when it was kept already (told before).
int told_note_unwritten(MessageStore* store, uint64_t id, uint16_t status);
// The telling of the record written last has reached told entries (0 once
// committed, before the first callback).
void told_advance(MessageStore* store, uint32_t told);
// The telling of the record written last is under way (telling 1: a status
// told meanwhile writes no record, told_recording) or has ended (0: the
// record row goes; a failure to delete it is logged and leaves a row whose
// cursor owes nothing).
void told_telling(MessageStore* store, int telling);
// Whether a status told now may write a record of its own: not while the
// callbacks of the record written last run.
bool told_recording(const MessageStore* store);
// Drops every told record the database holds: after a restore, whose rows
// came from another time of the file; in a file written before the
// store's own names (an earlier version's backup), the rows of earlier
// names are taken over once, its notes becoming the store's. 0, or -1.
int told_restored(MessageStore* store);
// Marks a new database file as written with the store's own names, in its
// schema's transaction: rows of earlier versions' names in it are the
// application's. 0, or -1.
int told_names_new_file(MessageStore* store);
// Drops the store's told records from file, a copy of a database (a
// backup just written): restored, they would be told again should the
// restore be cut short before told_restored. 0, or -1.
int told_copy_strip(sqlite3* file);
// Takes over the records of writers no process holds and the rows marked
// untold, in one transaction that also drops the notes past
// TOLD_NOTE_KEEP_MS and writes them as this store's own
// record (told_advance then walks it). The entries owed, in order, into a
// malloc'd array (*entries, NULL when none; the caller frees it). Their
// count, 0, or -1 when the transaction failed or the array could not be
// had (nothing changed: the records stay for the next start).
int32_t told_adopt(MessageStore* store, ToldEntry** entries);
