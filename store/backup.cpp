// Database backup and restore, and DBApp's entry to them.
#include "store/backup.h"

#include <fcntl.h>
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
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store/schema.h"
#include "store/settings_store.h"

namespace {

enum : int32_t { BACKUP_UID_TEXT = 16 };

// The same file by identity (device and inode): any spelling of a path, or
// a link to the file, is found.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void log_open_failure(const char* path) {
  LOG_EF("loadOrSaveDb", "unable to open backup database: %s Please check permissions and try again\n", path);
}

// Replaces any file at path by a new empty one only the user may read. -1
// (logged) when a file stays there that could not be removed.
int new_private_file(const char* path) {
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILES_FILE_MODE);
  if (fd >= 0) return close(fd), 0;
  if (errno != EEXIST) return 0;  // SQLite's open reports a missing or closed folder
  log_open_failure(path);
  return -1;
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
  if (sqlite3_open(path, &file) != SQLITE_OK) {
    log_open_failure(path);
    sqlite3_close(file);
    return BACKUP_FAILED;
  }
  if (!backup && check_owner(file, uid) != 0) {
    sqlite3_close(file);
    return BACKUP_REFUSED;
  }
  int rc = backup ? copy_pages(file, db) : copy_pages(db, file);
  sqlite3_close(file);
  int result = rc == SQLITE_OK ? 0 : BACKUP_FAILED;
  LOG_EF("loadOrSaveDb", "kestro database %s operation completed with result %d\n", backup ? "backup" : "restore",
         result);
  return result;
}

int backup_restore(MessageStore* store, const char* path, int backup) {
  path = strip_file_scheme(path);
  if (!isOpen(store) || !path || !store->path) return BACKUP_FAILED;
  if (strcmp(path, store->path) == 0 || same_file(path, store->path)) {
    LOG_EF("backup_restore", "kestro backup: same filename as active db used\n");
    return BACKUP_SAME_FILE;
  }
  if (backup) {
    char now[24];
    snprintf(now, sizeof now, "%" PRIu64, engine_clock_ms());
    setKey(store, "backupts", now);
    if (new_private_file(path) != 0) return BACKUP_FAILED;
  }
  uint32_t uid = store->engine ? store->engine->get_linked_or_own_uid() : 0;
  int result = loadOrSaveDb(store->db, path, backup, uid);
  if (result != 0) return result;
  createTable(store);
  cleanupDB(store);
  return 0;
}

int32_t DBApp::backup_database(const char* path, int32_t backup) {
  if (!isOpen(store)) return BACKUP_FAILED;
  int result = backup_restore(store, path, backup);
  if (result == 0 && !backup) CAPI::open_database(store->path);
  return result;
}
