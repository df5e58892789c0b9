// The fault-injecting VFS and file calls (fault_inject.h).
#include "support/fault_inject.h"

#include <errno.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/file_calls.h"

namespace {

// The one record behind both the VFS and the runtime's file calls, so their operations share a
// single count. Every access holds lock, since operations may come from several threads.
struct FaultState {
  std::mutex lock;
  FaultPlan plan;
  bool armed = false;
  int64_t count = 0;
  int64_t fired = 0;
  std::string first;
};

FaultState& state() {
  static FaultState s;
  return s;
}

// The default VFS found by FaultScope; whatever is not made to fail goes on to it. SQLite keeps a
// pointer to a registered VFS, not a copy, so g_vfs has static storage.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// Whether path is named and starts with the plan's prefix. This is a plain text comparison:
// "/tmp/a" also takes in "/tmp/ab". The lock is released on return, so a caller can go on to
// next_fault, which takes the same non-recursive mutex.
bool watched(const char* path) {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return path && (s.plan.prefix.empty() || strncmp(path, s.plan.prefix.c_str(), s.plan.prefix.size()) == 0);
}

// Counts one operation of kind op on path (NULL: a runtime call without a
// path, always counted); its injected error (0: none) and errno.
int next_fault(uint32_t op, const char* what, const char* path, int* err) {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!(s.plan.ops & op)) return 0;
  if (path && !s.plan.prefix.empty() && strncmp(path, s.plan.prefix.c_str(), s.plan.prefix.size()) != 0) return 0;
  // Counted before the armed test, so counting goes on while disarmed, and a run with fail_at 0
  // tells how many operations a scenario makes.
  s.count++;
  if (!s.armed || s.plan.fail_at <= 0) return 0;
  // With fail_at 3, operations 1 and 2 pass and the third fails; the fourth and later ones fail
  // only when persist is set.
  if (s.count != s.plan.fail_at && !(s.plan.persist && s.count > s.plan.fail_at)) return 0;
  s.fired++;
  if (s.first.empty()) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    // Keeps the last part of the path, or "-" for a call without one, as in "write 3 of -". Later
    // faults leave this text alone.
    s.first = std::string(what) + " " + std::to_string(s.count) + " of " + (slash ? slash + 1 : path ? path : "-");
  }
  *err = s.plan.error == SQLITE_FULL ? ENOSPC : EIO;
  // Callers read 0 as "no fault", so a plan with fail_at above 0 needs a nonzero error.
  return s.plan.error;
}

// ---- The VFS's files -------------------------------------------------------------

struct FaultFile {
  // Must stay the first member: SQLite only knows the sqlite3_file pointer, and each method casts
  // it back to FaultFile.
  sqlite3_file base;
  sqlite3_file* real;  // follows this record
  char* path;          // counted file's path (sqlite3_malloc'd), NULL when not counted
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// Closing is never made to fail. A real file without methods has nothing open, so only the path is
// released then.
int file_close(sqlite3_file* f) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  int rc = ff->real->pMethods ? ff->real->pMethods->xClose(ff->real) : SQLITE_OK;
  sqlite3_free(ff->path);
  ff->path = nullptr;
  return rc;
}
// Reads pass through uncounted, as no FAULT_ kind stands for them.
int file_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
}
// The injected error of a counted file's operation, with errno set (0:
// none): SQLITE_FULL for a full disk, else the operation's I/O error code.
int file_fault(FaultFile* ff, uint32_t op, const char* what, int io_error) {
  int err = 0;
  // A file not watched when it was opened has no path and never counts. For the others next_fault
  // compares the path again, so after a new fault_arm the new prefix decides, even for files
  // already open.
  int rc = ff->path ? next_fault(op, what, ff->path, &err) : 0;
  if (!rc) return 0;
  errno = err;
  // Any error but a full disk becomes the operation's own code: SQLITE_IOERR in xSync comes back
  // as SQLITE_IOERR_FSYNC.
  return rc == SQLITE_FULL ? SQLITE_FULL : io_error;
}
// An injected failure returns before the real write, so the file keeps its old bytes; there are no
// partial writes.
int file_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  int rc = file_fault(ff, FAULT_WRITE, "xWrite", SQLITE_IOERR_WRITE);
  return rc ? rc : ff->real->pMethods->xWrite(ff->real, buf, n, at);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  int rc = file_fault(ff, FAULT_TRUNCATE, "xTruncate", SQLITE_IOERR_TRUNCATE);
  return rc ? rc : ff->real->pMethods->xTruncate(ff->real, size);
}
// A failed sync never reaches the real file, but the bytes written before it stay there and can
// still be read.
int file_sync(sqlite3_file* f, int flags) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  int rc = file_fault(ff, FAULT_SYNC, "xSync", SQLITE_IOERR_FSYNC);
  return rc ? rc : ff->real->pMethods->xSync(ff->real, flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int file_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int file_check_lock(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int file_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int file_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The shared-memory calls, which SQLite uses for the WAL index, are neither counted nor failed.
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int file_shm_unmap(sqlite3_file* f, int drop) { return real_of(f)->pMethods->xShmUnmap(real_of(f), drop); }
int file_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
}

// Entries are matched by position, so their order must be that of sqlite3_io_methods. Version 3
// promises SQLite the shared-memory and fetch entries; they forward without a check, so the real
// file's methods must have them too.
const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_lock,
    file_control,
    file_sector,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// ---- The VFS --------------------------------------------------------------------------

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  FaultFile* ff = reinterpret_cast<FaultFile*>(f);
  // SQLite calls xClose after a failed open if the methods are set. They stay null until the real
  // open has succeeded, so the error returns below must release everything themselves.
  ff->base.pMethods = nullptr;
  // The real VFS's file record lies directly behind this one, in the space that szOsFile reserves
  // for both.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->path = nullptr;
  // Also keeps a null name, which SQLite passes for temporary files, away from next_fault, where a
  // null path would count.
  if (watched(name)) {
    int err = 0;
    int rc = next_fault(FAULT_OPEN, "xOpen", name, &err);
    if (rc) {
      errno = err;
      return rc == SQLITE_FULL ? SQLITE_FULL : SQLITE_CANTOPEN;
    }
    ff->path = sqlite3_mprintf("%s", name);
    if (!ff->path) return SQLITE_NOMEM;
  }
  int rc = g_real->xOpen(g_real, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The real VFS may have set its methods although its open failed, and then expects a close.
    // SQLite won't ask for it, because base.pMethods is still null.
    if (ff->real->pMethods) ff->real->pMethods->xClose(ff->real);
    sqlite3_free(ff->path);
    ff->path = nullptr;
    return rc;
  }
  ff->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  int err = 0;
  // As in vfs_open, watched filters out a null name first. On an injected failure the file stays
  // in place.
  int rc = watched(name) ? next_fault(FAULT_DELETE, "xDelete", name, &err) : 0;
  if (rc) {
    errno = err;
    return rc == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_DELETE;
  }
  return g_real->xDelete(g_real, name, sync_dir);
}
// From here on the calls only forward. They pass g_real instead of the wrapper, because the real
// functions may read pAppData from the record they are given, and the wrapper's is cleared.
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int vfs_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void vfs_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int vfs_random(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int vfs_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int vfs_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int vfs_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

// ---- The runtime's file calls ------------------------------------------------------

// A runtime call's injected failure: true with errno set.
bool call_fails(uint32_t op, const char* what, const char* path) {
  int err = 0;
  if (!next_fault(op, what, path, &err)) return false;
  errno = err;
  return true;
}
// A failure looks like that of the system call, -1 with errno set, and nothing is written to fd.
ssize_t call_write(int fd, const void* data, size_t n) {
  return call_fails(FAULT_WRITE, "write", nullptr) ? -1 : kSystemFileCalls.write(fd, data, n);
}
int call_fsync(int fd) { return call_fails(FAULT_SYNC, "fsync", nullptr) ? -1 : kSystemFileCalls.fsync(fd); }
// The target path decides whether a rename counts: moving a file into the prefix does, moving one
// out of it does not.
int call_rename(const char* from, const char* to) {
  return call_fails(FAULT_RENAME, "rename", to) ? -1 : kSystemFileCalls.rename(from, to);
}
int call_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return call_fails(FAULT_RENAME, "rename", to) ? -1 : kSystemFileCalls.rename_at(from_dir, from, to_dir, to);
}
int call_mkdir(const char* path, mode_t mode) {
  return call_fails(FAULT_MKDIR, "mkdir", path) ? -1 : kSystemFileCalls.mkdir(path, mode);
}
int call_unlink(const char* path) {
  return call_fails(FAULT_DELETE, "unlink", path) ? -1 : kSystemFileCalls.unlink(path);
}

}  // namespace

FaultScope::FaultScope() {
  // Arming an empty plan clears the counts and the text left by an earlier scope; its fail_at of 0
  // lets nothing fail before the disarm.
  fault_arm(FaultPlan());
  fault_disarm();
  // Must come before the registration below, after which the default would be the wrapper itself.
  g_real = sqlite3_vfs_find(nullptr);
  // The copy brings along the fields not set below, such as the longest path name allowed.
  g_vfs = *g_real;
  // Version 2 ends at xCurrentTimeInt64, so SQLite ignores the system-call entries of version 3
  // that the copy may hold.
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes for each open file: the wrapper's record, then the real one.
  g_vfs.szOsFile = (int)sizeof(FaultFile) + g_real->szOsFile;
  g_vfs.zName = "kestro-faults";
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = vfs_open;
  g_vfs.xDelete = vfs_delete;
  g_vfs.xAccess = vfs_access;
  g_vfs.xFullPathname = vfs_full_path;
  g_vfs.xDlOpen = vfs_dl_open;
  g_vfs.xDlError = vfs_dl_error;
  g_vfs.xDlSym = vfs_dl_sym;
  g_vfs.xDlClose = vfs_dl_close;
  g_vfs.xRandomness = vfs_random;
  g_vfs.xSleep = vfs_sleep;
  g_vfs.xCurrentTime = vfs_time;
  g_vfs.xGetLastError = vfs_last_error;
  g_vfs.xCurrentTimeInt64 = vfs_time64;
  sqlite3_vfs_register(&g_vfs, 1);
  // The last entry, hold, stays the system's own and is never counted.
  g_file_calls = {call_write, call_fsync, call_rename, call_rename_at, call_mkdir, call_unlink, kSystemFileCalls.hold};
}

FaultScope::~FaultScope() {
  g_file_calls = kSystemFileCalls;
  sqlite3_vfs_unregister(&g_vfs);
  // Registering a VFS that is already listed just moves it to the front, which makes g_real the
  // default again.
  sqlite3_vfs_register(g_real, 1);
}

// Plan and counts change under one lock, so a concurrent operation sees either the old run or the
// new one from zero.
void fault_arm(const FaultPlan& plan) {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.plan = plan;
  s.armed = true;
  s.count = 0;
  s.fired = 0;
  s.first.clear();
}

// Only the flag changes: the plan and results stay, so fault_fired and fault_first can still be
// read afterwards.
void fault_disarm() {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.armed = false;
}

int64_t fault_count() {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.count;
}

int64_t fault_fired() {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.fired;
}

std::string fault_first() {
  FaultState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // The copy is made while the lock is held, so a fault on another thread can't change the text
  // meanwhile.
  return s.first;
}
