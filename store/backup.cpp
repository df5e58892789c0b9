// Database backup and restore, and DBApp's entry to them.
#include "store/backup.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/interfaces.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store/schema.h"
#include "store/settings_store.h"
#include "store/told.h"

namespace {

enum : int32_t { BACKUP_UID_TEXT = 16 };

// Backups of this process between their look for stale temporaries and
// their end: while one runs, no temporary is taken for stale.
mutex_t g_backups_lock = PTHREAD_MUTEX_INITIALIZER;
int32_t g_backups_running = 0;  // guarded by g_backups_lock

// The same file by identity (device and inode): any spelling of a path, or
// a link to the file, is found.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The folder part of a path ("." for a bare name) into buf.
void folder_of(const char* path, char* buf, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(buf, size, ".");
    return;
  }
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  snprintf(buf, size, "%.*s", (int)len, path);
}

const char* last_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The same place: the same file, or, for a file not there yet, the same
// name in the same folder (by identity).
bool same_place(const char* a, const char* b) {
  if (strcmp(a, b) == 0 || same_file(a, b)) return true;
  if (strcmp(last_name(a), last_name(b)) != 0) return false;
  char folder_a[PATH_MAX], folder_b[PATH_MAX];
  folder_of(a, folder_a, sizeof folder_a);
  folder_of(b, folder_b, sizeof folder_b);
  return same_file(folder_a, folder_b);
}

// The open database's own files: the database, its write-ahead log and
// index, its rollback journal. A backup over one of them would destroy it.
bool names_own_file(const char* database, const char* path) {
  static const char* const kSuffixes[] = {"", "-wal", "-shm", "-journal"};
  for (const char* suffix : kSuffixes) {
    char own[PATH_MAX];
    int n = snprintf(own, sizeof own, "%s%s", database, suffix);
    if (n > 0 && (size_t)n < sizeof own && same_place(own, path)) return true;
  }
  return false;
}

void log_open_failure(const char* path) {
  LOG_EF("loadOrSaveDb", "unable to open backup database: %s Please check permissions and try again\n", path);
}

// The files SQLite may leave beside a database file: its journals.
const char* const kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

// Removes a backup's temporary file and the journal files SQLite may have
// left beside it. The number of files removed.
int remove_temporary(const char* temp) {
  int removed = unlink(temp) == 0;
  for (const char* suffix : kJournalSuffixes) {
    char side[PATH_MAX];
    int n = snprintf(side, sizeof side, "%s%s", temp, suffix);
    if (n > 0 && (size_t)n < sizeof side && unlink(side) == 0) removed++;
  }
  return removed;
}

// The bare name is a backup's temporary beside target (NULL: beside any
// file), or one of its journal files.
bool backup_temporary(const char* name, const char* target) {
  size_t n = file_temp_beside_length(name, target, BACKUP_TEMP_KIND);
  if (n == 0) return false;
  if (name[n] == 0) return true;
  for (const char* suffix : kJournalSuffixes)
    if (strcmp(name + n, suffix) == 0) return true;
  return false;
}

// Removes the stale temporary or journal file at path (its bare name is
// one of a backup's): a temporary only when no process holds it, with its
// journal files; a journal file only when its temporary is gone. The
// number of files removed.
int remove_stale(const char* path, size_t temp_len) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (path[temp_len] != 0) {
    char temp[PATH_MAX];
    snprintf(temp, sizeof temp, "%.*s", (int)temp_len, path);
    return access(temp, F_OK) != 0 && unlink(path) == 0;
  }
  int held = file_temp_take(path);
  if (held < 0) return 0;
  int removed = remove_temporary(path);
  close(held);
  return removed;
}

// Removes from folder the temporaries that backups to target (a bare name;
// NULL: to any file) left when they were killed, with their journal files;
// one a running backup holds (of any process) stays. Caller holds
// g_backups_lock. The number removed.
int remove_stale_temporaries(const char* folder, const char* target) {
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(dir)) {
    if (!backup_temporary(e->d_name, target)) continue;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (n <= 0 || (size_t)n >= sizeof path) continue;
    size_t base = strlen(folder) + 1 + file_temp_beside_length(e->d_name, target, BACKUP_TEMP_KIND);
    removed += remove_stale(path, base);
  }
  closedir(dir);
  if (removed) LOG_EF("backup_restore", "removed %d stale backup temporaries in %s\n", removed, folder);
  return removed;
}

// Enters a backup to path: first, when no other backup of this process
// runs, the stale temporaries of earlier backups to path are removed.
void backup_enter(const char* path) {
  mutex_lock(&g_backups_lock);
  if (g_backups_running == 0) {
    char folder[PATH_MAX];
    folder_of(path, folder, sizeof folder);
    remove_stale_temporaries(folder, last_name(path));
  }
  g_backups_running++;
  mutex_unlock(&g_backups_lock);
}

void backup_leave() {
  mutex_lock(&g_backups_lock);
  g_backups_running--;
  mutex_unlock(&g_backups_lock);
}

// Copies db into a new file only the user may read beside path (made with
// mode 0600 and a name only a backup makes, held while it is written), then
// renames it to path: a failure leaves any file at path as it was, and no
// temporary. 0, or BACKUP_FAILED (logged).
int write_backup(sqlite3* db, const char* path, uint32_t uid) {
  char temp[PATH_MAX];
  backup_enter(path);
  int fd = file_temp_beside(path, BACKUP_TEMP_KIND, temp, sizeof temp);
  if (fd < 0) {
    backup_leave();
    log_open_failure(path);
    return BACKUP_FAILED;
  }
  int result = loadOrSaveDb(db, temp, 1, uid);
  if (result == 0 && rename(temp, path) != 0) {
    int err = errno;
    LOG_EF("loadOrSaveDb", "unable to rename backup database to %s: %s (errno %d)\n", path, strerror(err), err);
    result = BACKUP_FAILED;
  }
  if (result != 0) remove_temporary(temp);
  close(fd);
  backup_leave();
  return result;
}

// The restore's check of the file's owner: 0, or BACKUP_REFUSED (logged).
int check_owner(sqlite3* file, uint32_t uid) {
  char text[BACKUP_UID_TEXT];
  getValueFromSqlite3(file, "select val from settings where name='uid'", 0, text, sizeof text, nullptr);
  uint32_t found = (uint32_t)strtoul(text, nullptr, 10);
  if (found == 0) {
    LOG_EF("loadOrSaveDb", "unable to restore database: supplied database was not created by kestro\n");
    return BACKUP_REFUSED;
  }
  if (found != uid) {
    LOG_EF("loadOrSaveDb", "unable to restore database: UID does not match - expected %u found %u\n", uid, found);
    return BACKUP_REFUSED;
  }
  return 0;
}

// Copies every page of source's "main" into destination's. SQLite's code.
int copy_pages(sqlite3* destination, sqlite3* source) {
  sqlite3_backup* copy = sqlite3_backup_init(destination, "main", source, "main");
  if (!copy) return sqlite3_errcode(destination);
  sqlite3_backup_step(copy, -1);
  return sqlite3_backup_finish(copy);
}

}  // namespace

int loadOrSaveDb(sqlite3* db, const char* path, int backup, uint32_t uid) {
  sqlite3* file = nullptr;
  // A restore reads a file that is there: it never makes one.
  const int flags = backup ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path, &file, flags, nullptr) != SQLITE_OK) {
    log_open_failure(path);
    sqlite3_close(file);
    return BACKUP_FAILED;
  }
  if (!backup && check_owner(file, uid) != 0) {
    sqlite3_close(file);
    return BACKUP_REFUSED;
  }
  int rc = backup ? copy_pages(file, db) : copy_pages(db, file);
  // A backup holds no told record: a restore cut short before it drops
  // them would tell their batches again.
  if (backup && rc == SQLITE_OK && told_copy_strip(file) != 0)
    LOG_EF("loadOrSaveDb", "told records left in the backup: a restore cut short may tell them again\n");
  sqlite3_close(file);
  int result = rc == SQLITE_OK ? 0 : BACKUP_FAILED;
  LOG_EF("loadOrSaveDb", "kestro database %s operation completed with result %d\n", backup ? "backup" : "restore",
         result);
  return result;
}

int backup_restore(MessageStore* store, const char* path, int backup) {
  path = strip_file_scheme(path);
  if (!isOpen(store) || !path || !*path || !store->path) return BACKUP_FAILED;
  if (names_own_file(store->path, path)) {
    LOG_EF("backup_restore", "kestro backup: same filename as active db used\n");
    return BACKUP_SAME_FILE;
  }
  if (backup) {
    char now[24];
    snprintf(now, sizeof now, "%" PRIu64, engine_clock_ms());
    setKey(store, "backupts", now);
  }
  uint32_t uid = store->engine ? store->engine->get_linked_or_own_uid() : 0;
  int result = backup ? write_backup(store->db, path, uid) : loadOrSaveDb(store->db, path, 0, uid);
  if (result != 0) return result;
  createTable(store);
  cleanupDB(store);
  // The told records the restored file holds are of another time of it:
  // taken over, they would tell its batches again.
  if (!backup && told_restored(store) != 0)
    LOG_EF("backup_restore", "told records of the restored file not dropped: a restart may tell them again\n");
  return 0;
}

void backup_remove_stale(const char* database) {
  if (!database) return;
  char folder[PATH_MAX];
  folder_of(database, folder, sizeof folder);
  mutex_lock(&g_backups_lock);
  if (g_backups_running == 0) remove_stale_temporaries(folder, nullptr);
  mutex_unlock(&g_backups_lock);
}

int32_t DBApp::backup_database(const char* path, int32_t backup) {
  return store_call(this, [&](MessageStore* held) -> int32_t {
    if (!isOpen(held)) return BACKUP_FAILED;
    int result = backup_restore(held, path, backup);
    if (result == 0 && !backup) CAPI::open_database(held->path);
    return result;
  });
}
