// Backup and restore of the open message database through SQLite's online
// backup on the open connection: the store stays open, a restore replaces
// its contents in place. A restore takes only a database this system made
// for the same user (its settings value "uid").
//
// A backup holds the engine's saved state and the peers' end-to-end state:
// its file is made with mode 0600.
//
// A backup is written to a temporary beside its target, named
// "<target>.kestro-backup-XXXXXX" (file_temp_beside, runtime/files.h), and
// renamed over the target when complete. A backup that is killed leaves its
// temporary (a full-size copy) and SQLite's journal of it; the next backup
// to the same target, and the open of a store for the store's own folder,
// remove them. They are known by that name alone, which nothing else makes;
// a running backup holds its temporary (file_temp_beside), and one that is
// held, by this process or another, is never removed.
#pragma once

#include <sqlite3.h>

#include <cstdint>

struct MessageStore;

// Kind of a backup's temporary (file_temp_beside).
#define BACKUP_TEMP_KIND "backup"

enum : int32_t {
  BACKUP_FAILED = -1,
  BACKUP_REFUSED = -2,    // restore: not this system's database, or another user's
  BACKUP_SAME_FILE = -3,  // the path names the open database
};

// Backs the store's database up to path (backup != 0) or restores it from
// path (0). A leading "file://" or "file://localhost" is dropped; an empty
// path gives BACKUP_FAILED. A path naming the open database or its "-wal",
// "-shm" or "-journal" file (the same text, the same file by device and
// inode: another spelling, a link; or the same name in the same folder)
// gives BACKUP_SAME_FILE and nothing is written. A backup first stores the
// time (ms) under "backupts", so the copy carries it; the copy is written
// to a new file beside path and renamed over path when complete, so a
// failure leaves any earlier file at path as it was and removes what it
// wrote. After a copy the schema is brought up to date and the open-time
// clean-up runs. 0, or one of the BACKUP_ results (BACKUP_FAILED also
// without an open database).
int backup_restore(MessageStore* store, const char* path, int backup);
// Removes from the database's folder the temporaries that killed backups
// (to any file there) left, with their journal files.
void backup_remove_stale(const char* database);
// Copies db into the file at path (backup != 0, the file made when missing)
// or the file into db (0), whole. A restore first checks the file's "uid"
// setting against uid; a missing file is BACKUP_FAILED and is not made. 0,
// BACKUP_FAILED (the file cannot be opened, or the copy failed) or
// BACKUP_REFUSED; db is unchanged unless the copy ran.
int loadOrSaveDb(sqlite3* db, const char* path, int backup, uint32_t uid);
