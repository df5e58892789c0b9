// Files and directories.
#include "runtime/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#if !defined(_WIN32)
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/file_calls.h"
#include "runtime/log.h"
#include "runtime/maps.h"
#include "runtime/platform.h"
#include "runtime/random.h"
#include "runtime/strutil.h"

namespace {

// The system's calls with the table's types (platforms differ in the
// integer types of write, and some name their own replacements).
ssize_t system_write(int fd, const void* data, size_t n) { return write(fd, data, n); }
int system_fsync(int fd) { return fsync(fd); }
#if defined(_WIN32)
// The C runtime's rename refuses an existing target; the file system's own
// move replaces it, as rename does elsewhere.
int system_rename(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
  const DWORD error = GetLastError();
  errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? ENOENT
          : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                                                                             : EIO;
  return -1;
}
#else
int system_rename(const char* from, const char* to) { return rename(from, to); }
#endif
#if defined(_WIN32)
int system_rename_at(int, const char* from, int, const char* to) { return system_rename(from, to); }
#else
int system_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat(from_dir, from, to_dir, to);
}
#endif
int system_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int system_unlink(const char* path) { return unlink(path); }
int system_hold(int fd) {
#if defined(_WIN32)
  // The system's byte-range lock belongs to the handle already.
  return fd_lock_write(fd) == 0 ? 0 : -1;
#else
  return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
#endif
}

// True when path names the file open at fd (a link at the name is not
// followed).
#if defined(_WIN32)
// The C runtime's fstat gives no volume and no file number (st_dev 0,
// st_ino 0): the file system's own identity of the file is compared. With
// links, also the number of names the file has: the file at path is then
// opened for reading without letting another open remove or rename any of
// its names while it is looked at (no FILE_SHARE_DELETE; an open for its
// attributes only would not bar them), so its identity and its count are
// of one moment.
bool file_at_name(int fd, const char* path, unsigned* links) {
  BY_HANDLE_FILE_INFORMATION held, named;
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &held)) return false;
  const DWORD access = links ? GENERIC_READ : 0;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (links ? 0 : FILE_SHARE_DELETE);
  HANDLE n = CreateFileA(path, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (n == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(n, &named) && named.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                    named.nFileIndexHigh == held.nFileIndexHigh && named.nFileIndexLow == held.nFileIndexLow;
  CloseHandle(n);
  if (same && links) *links = (unsigned)named.nNumberOfLinks;
  return same;
}

bool same_file_at_name(int fd, const char* path) { return file_at_name(fd, path, nullptr); }
#else
bool same_file_at_name(int fd, const char* path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}
#endif

}  // namespace

// Both set before any code runs (constant initialisation).
const FileCalls kSystemFileCalls = {system_write, system_fsync,  system_rename, system_rename_at,
                                    system_mkdir, system_unlink, system_hold};
FileCalls g_file_calls = {system_write, system_fsync,  system_rename, system_rename_at,
                          system_mkdir, system_unlink, system_hold};

namespace {

// Longest absolute path that mkdir_p walks component by component.
constexpr size_t kMkdirPathMax = 4096;
// Largest chunk of a file copy.
constexpr uint32_t kCopyChunkMax = 32768;
// New names tried when a sweep took each one before it was held.
constexpr int kTempTries = 8;
// The name of a taken file in its folder (file_take).
const char kTakenName[] = "file";
// Opens a file without waiting for a peer (a FIFO) or a device. The Windows
// C runtime knows no such flag and has no FIFOs under names.
#if defined(_WIN32)
constexpr int kOpenNoWait = 0;
#else
constexpr int kOpenNoWait = O_NONBLOCK;
#endif
// A last segment without '#' or ';' is searched for its extension in its
// first bytes only.
constexpr size_t kExtensionSearchMax = 255;

int read_retry(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return (int)r;
  }
}

// Writes all n bytes, resuming after short writes and interruptions.
int write_all(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = g_file_calls.write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// Local time split as the temporary names use it: yy mm dd hh mm ss.
void name_time(unsigned f[6]) {
  time_t now = time(nullptr);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&now, &tm);
  f[0] = (unsigned)(tm.tm_year - 100);
  f[1] = (unsigned)(tm.tm_mon + 1);
  f[2] = (unsigned)tm.tm_mday;
  f[3] = (unsigned)tm.tm_hour;
  f[4] = (unsigned)tm.tm_min;
  f[5] = (unsigned)tm.tm_sec;
}

// "<folder>/<prefix>-<yymmddhhmmss>-<unique>.<extension>" with the local
// time, folder NULL: "/tmp", prefix and extension NULL: "tmp". The length, or
// -1 (buf emptied) when it does not fit size bytes.
int format_temp_name(const char* folder, const char* prefix, const char* unique, const char* extension, char* buf,
                     size_t size) {
  if (!buf || size == 0) return -1;
  unsigned t[6];
  name_time(t);
  int len = snprintf(buf, size, "%s/%s-%02u%02u%02u%02u%02u%02u-%s.%s", folder ? folder : "/tmp",
                     prefix ? prefix : "tmp", t[0], t[1], t[2], t[3], t[4], t[5], unique,
                     extension ? extension : "tmp");
  if (len < 0 || (size_t)len >= size) {
    buf[0] = 0;
    return -1;
  }
  return len;
}

// Copies len bytes of src and a NUL into buf when limit allows (limit < 0:
// no room at all; size 0 callers pass a limit of LONG_MAX). 0 or -1.
int copy_limited(char* buf, const char* src, size_t len, long limit) {
  if (limit < 0 || len > (size_t)limit) return -1;
  memcpy(buf, src, len);
  buf[len] = 0;
  return 0;
}

// "http://" or "https://" at the very start (case-sensitive): the rest.
const char* skip_http_scheme(const char* url, int* had_scheme) {
  *had_scheme = 1;
  if (strncmp(url, "http://", 7) == 0) return url + 7;
  if (strncmp(url, "https://", 8) == 0) return url + 8;
  *had_scheme = 0;
  return url;
}

// A directory on the chain from the walk's root to the current folder; a
// directory met again through a link is not walked a second time.
struct WalkChain {
  dev_t dev;
  ino_t ino;
  const WalkChain* up;
};

bool on_chain(const WalkChain* chain, const struct stat* st) {
  for (; chain; chain = chain->up)
    if (chain->dev == st->st_dev && chain->ino == st->st_ino) return true;
  return false;
}

// Builds "<folder>/" into buf (FILES_WALK_PATH_MAX + 1 bytes); its length,
// or -1 when the folder is NULL or too long.
int walk_base(const char* folder, char* buf) {
  if (!folder) return -1;
  size_t len = strlen(folder);
  if (len >= FILES_WALK_DIR_MAX) return -1;
  memcpy(buf, folder, len);
  if (len == 0 || buf[len - 1] != '/') buf[len++] = '/';
  buf[len] = 0;
  return (int)len;
}

// Appends an entry name to the base; false (entry to be skipped) when the
// full path would exceed FILES_WALK_PATH_MAX characters.
bool walk_entry_path(char* buf, int base_len, const char* name) {
  size_t n = strlen(name);
  if ((size_t)base_len + n > FILES_WALK_PATH_MAX) return false;
  memcpy(buf + base_len, name, n + 1);
  return true;
}

int walk_folder(const char* folder, const char* pattern, void* user, dir_walk_fn callback, const WalkChain* up) {
  char path[FILES_WALK_PATH_MAX + 1];
  int base = walk_base(folder, path);
  if (base < 0) return -1;
  DIR* dir = opendir(folder);
  if (!dir) return -1;

  WalkChain self = {0, 0, up};
  struct stat dst;
  if (fstat(dirfd(dir), &dst) == 0) {
    self.dev = dst.st_dev;
    self.ino = dst.st_ino;
  }

  struct dirent* e;
  while ((e = readdir(dir)) != nullptr) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!walk_entry_path(path, base, name)) continue;
    struct stat st;
    if (stat(path, &st) != 0) break;
    if (S_ISDIR(st.st_mode)) {
      if (on_chain(&self, &st)) continue;  // a link back up the tree
      if (walk_folder(path, pattern, user, callback, &self) == -1) break;
    } else if (S_ISREG(st.st_mode)) {
      if (pattern && fnmatch(pattern, path, FNM_PERIOD) != 0) continue;
      if (callback(user, name, path, &st) != 0) break;
    }
  }
  closedir(dir);
  return 0;
}

}  // namespace

// ---- Opening, reading and writing ---------------------------------------------

int file_open_read(const char* path) {
  if (!path) return -1;
  return open(path, O_RDONLY | O_CLOEXEC);
}

namespace {

// fd, opened without waiting, when it is open on a regular file: its reads
// and writes wait again as on any file. Else it is closed: -1 with errno
// EINVAL.
int keep_regular(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
#if !defined(_WIN32)
  int status = fcntl(fd, F_GETFL);
  if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
#endif
  return fd;
}

}  // namespace

int file_open_read_regular(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // What the name leads to is looked at again once open: another file may
  // have been put there meanwhile.
  int fd = open(path, O_RDONLY | O_CLOEXEC | kOpenNoWait);
  return fd < 0 ? -1 : keep_regular(fd);
}

namespace {

// Opens the regular file at path with flags (O_CREAT makes a missing one),
// looked at before it is opened and opened without waiting: a FIFO or a
// device at the name would block the open, or later every write, for good.
// A link at the name is not followed. -1 with errno EINVAL for what is no
// regular file (a link among them).
int open_regular(const char* path, int flags) {
  struct stat seen;
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  if (lstat(path, &seen) == 0) {
    if (!S_ISREG(seen.st_mode)) {
      errno = EINVAL;
      return -1;
    }
  } else if (!(flags & O_CREAT)) {
    return -1;
  }
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | kOpenNoWait, FILES_FILE_MODE);
  return fd < 0 ? -1 : keep_regular(fd);
}

}  // namespace

int file_open_regular(const char* path) {
  int fd = open_regular(path, O_RDONLY);
  if (fd >= 0 && !same_file_at_name(fd, path)) {
    close(fd);
    return -1;
  }
  return fd;
}

int fd_at_name(int fd, const char* path) { return fd >= 0 && path && same_file_at_name(fd, path) ? 1 : 0; }

int open_file(const char* path, int truncate) {
  int fd = path ? open(path, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), FILES_FILE_MODE) : -1;
  if (fd < 0) LOG_E("Unable to open %s (truncate %d)\n", path ? path : "(null)", truncate);
  return fd;
}

int open_file_truncate(const char* path) { return open_file(path, 1); }

int file_read_bytes(const char* path, void* buf, int size) {
  int fd = file_open_read(path);
  if (fd < 0) return fd;
  int n = size > 0 ? read_retry(fd, buf, (size_t)size) : 0;
  if (n > 0 && n < size) static_cast<char*>(buf)[n] = 0;
  close(fd);
  return n;
}

int file_read_text(const char* path, char* buf, int size) { return file_read_bytes(path, buf, size); }

namespace {

// read_file of the file open at fd, of size bytes (1 to below 2 GiB: read
// through a signed 32-bit count); closes fd.
char* read_whole(int fd, int64_t size, uint32_t* size_out) {
  uint32_t want = (uint32_t)size;
  char* buf = static_cast<char*>(malloc((size_t)want + 1));
  if (!buf) {
    LOG_E("read_file: unable to malloc %u bytes\n", want + 1);
    close(fd);
    return nullptr;
  }
  uint32_t got = 0;
  while (got < want) {
    int r = read_retry(fd, buf + got, want - got);
    if (r <= 0) break;
    got += (uint32_t)r;
  }
  close(fd);
  if (got == 0) {
    free(buf);
    return nullptr;
  }
  buf[got] = 0;
  if (size_out) *size_out = got;
  return buf;
}

}  // namespace

char* read_file(const char* path, uint32_t* size_out) {
  if (size_out) *size_out = 0;
  int64_t size = 0;
  if (file_exists(path, &size) != 0 || size == 0 || size >= INT32_MAX) return nullptr;
  int fd = file_open_read_regular(path);
  return fd < 0 ? nullptr : read_whole(fd, size, size_out);
}

char* read_file_no_link(const char* path, uint32_t* size_out) {
  if (size_out) *size_out = 0;
  int fd = file_open_regular(path);
  if (fd < 0) return nullptr;
  const int64_t size = fd_file_size(fd);
  if (size <= 0 || size >= INT32_MAX) {
    close(fd);
    return nullptr;
  }
  return read_whole(fd, size, size_out);
}

int file_write(const char* path, const void* data, uint32_t len) {
  if (len > INT32_MAX || (!data && len)) return -1;
  int fd = open_file_truncate(path);
  if (fd < 0) return -1;
  int ok = write_all(fd, data, len) == 0;
  if (close(fd) != 0) ok = 0;
  return ok ? (int)len : -1;
}

namespace {

// The failing step of a replacement, logged with its errno; -1.
int replace_failed(const char* step, const char* path, int err) {
  LOG_E("Unable to %s %s: %s (errno %d)\n", step, path, strerror(err), err);
  return -1;
}

// Writes and flushes the descriptor: 0, or -1 with the failing step in
// *step and its errno in *err.
int write_sync(int fd, const void* data, uint32_t len, const char** step, int* err) {
  int r = 0;
  if (write_all(fd, data, len) != 0) {
    *step = "write";
    r = -1;
  } else if (g_file_calls.fsync(fd) != 0) {
    *step = "flush";
    r = -1;
  }
  if (r != 0) *err = errno;
  return r;
}

// The folder part of path ("." for a bare name) into buf. 0, or -1.
int folder_part(const char* path, char* buf, size_t size) {
  const char* slash = strrchr(path, '/');
  int n = !slash          ? snprintf(buf, size, ".")
          : slash == path ? snprintf(buf, size, "/")
                          : snprintf(buf, size, "%.*s", (int)(slash - path), path);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

// Flushes the folder that holds path, so a rename in it is on the disk.
// 0, or -1 with errno set. Windows opens no folder for flushing; its file
// system journals the rename itself.
int sync_folder_of(const char* path) {
#if defined(_WIN32)
  (void)path;
  return 0;
#else
  char folder[PATH_MAX];
  if (folder_part(path, folder, sizeof folder) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = g_file_calls.fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return r;
#endif
}

}  // namespace

int file_replace(const char* path, const void* data, uint32_t len) {
  if (!path || len > INT32_MAX || (!data && len)) return -1;
  file_temp_sweep(path, FILES_TEMP_REPLACE);
  char temp[PATH_MAX];
  int fd = file_temp_beside(path, FILES_TEMP_REPLACE, temp, sizeof temp);
  if (fd < 0) return replace_failed("create", path, errno);
  // The temporary stays open, and so held, until it is renamed or removed.
  const char* step = nullptr;
  int err = 0;
  if (write_sync(fd, data, len, &step, &err) != 0) {
    g_file_calls.unlink(temp);
    close(fd);
    return replace_failed(step, temp, err ? err : EIO);
  }
#if defined(_WIN32)
  // Windows renames no file open without shared delete access, which the C
  // runtime never asks for: the hold ends just before the rename (a sweep
  // that takes the temporary meanwhile makes the rename fail, never a
  // wrong file).
  if (close(fd) != 0) return replace_failed("close", temp, errno);
  fd = -1;
#endif
  if (g_file_calls.rename(temp, path) != 0) {
    err = errno;
    g_file_calls.unlink(temp);
    if (fd >= 0) close(fd);
    return replace_failed("rename over", path, err);
  }
  if (fd >= 0 && close(fd) != 0) return replace_failed("close", path, errno);
  return (int)len;
}

namespace {

// Copies what is left to read of in to out in chunks of a tenth of size (at
// most kCopyChunkMax bytes; the whole of a file below 10 bytes). 0, or -1
// with errno set (a read or write error, or no memory for the chunk).
int copy_descriptor(int in, int out, int64_t size) {
  uint32_t chunk = size < 10 ? (uint32_t)size : (uint32_t)(size / 10 < kCopyChunkMax ? size / 10 : kCopyChunkMax);
  if (chunk == 0) return 0;
  char* buf = static_cast<char*>(malloc(chunk));
  if (!buf) {
    LOG_E("copy_file: unable to malloc %u bytes\n", chunk);
    errno = ENOMEM;
    return -1;
  }
  int ok = 1;
  while (ok) {
    int r = read_retry(in, buf, chunk);
    if (r == 0) break;
    if (r < 0 || write_all(out, buf, (size_t)r) != 0) ok = 0;
  }
  free(buf);
  return ok ? 0 : -1;
}

// Renames from to to when from names the file open at fd, and checks that
// to names it afterwards. POSIX renames by name only: something put at from
// between the check and the rename is moved instead of it, which the check
// after tells (it is left at to, whole). 0, or -1 with errno set (ESTALE
// when from or to names another file or none).
int rename_held(int fd, const char* from, const char* to) {
  if (!same_file_at_name(fd, from)) {
    errno = ESTALE;
    return -1;
  }
  if (g_file_calls.rename(from, to) != 0) return -1;
#if !defined(_WIN32)
  if (!same_file_at_name(fd, to)) {
    LOG_E("Moved %s to %s, but the file moved was not the one written\n", from, to);
    errno = ESTALE;
    return -1;
  }
#endif
  return 0;
}

// Copies what is left to read of in (size bytes) to a new private file
// beside destination (a temporary of kind, held while it is written, so no
// sweep takes it), flushes it and renames it over destination when it is
// still the file written, and flushes the folder so the rename is on the
// disk. Copies that killed writers of kind left beside destination are
// removed first. A failure leaves destination as it was and no copy. The
// new file's descriptor (read-write, held, at the end of the copy), or -1
// with errno set.
int copy_into_place_open(int in, int64_t size, const char* destination, const char* kind) {
  file_temp_sweep(destination, kind);
  char temp[PATH_MAX];
  int out = file_temp_beside(destination, kind, temp, sizeof temp);
  if (out < 0) return -1;
  if (copy_descriptor(in, out, size) == 0 && g_file_calls.fsync(out) == 0 && rename_held(out, temp, destination) == 0 &&
      sync_folder_of(destination) == 0) {
    return out;
  }
  const int err = errno ? errno : EIO;
  if (same_file_at_name(out, temp)) g_file_calls.unlink(temp);
  close(out);
  errno = err;
  return -1;
}

// copy_into_place_open, the new file closed. 0, or -1 with errno set.
int copy_into_place(int in, int64_t size, const char* destination, const char* kind) {
  int out = copy_into_place_open(in, size, destination, kind);
  return out >= 0 && close(out) == 0 ? 0 : -1;
}

// Another file system: the source is copied into place (copy_into_place),
// and removed last. 0, or -1 with errno set: the source stays.
int move_by_copy(const char* source, const char* destination, int64_t size) {
  int in = file_open_read(source);
  if (in < 0) return -1;
  int r = copy_into_place(in, size, destination, FILES_TEMP_MOVE);
  int err = errno;
  close(in);
  if (r != 0) {
    errno = err;
    return -1;
  }
  g_file_calls.unlink(source);
  return 0;
}

// copy_into_place of the whole file open at fd, from its start whatever
// was read of it before, of the size fd has now. 0, or -1 with errno set.
int copy_whole_into_place(int fd, const char* destination, const char* kind) {
  const int64_t size = fd_file_size(fd);
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) return -1;
  return copy_into_place(fd, size, destination, kind);
}

#if !defined(_WIN32)
// file_place_held's move: the held file renamed, or copied from its
// descriptor to another file system. 0, or -1 with errno set.
int move_held(int fd, const char* source, const char* destination) {
  if (rename_held(fd, source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  if (copy_whole_into_place(fd, destination, FILES_TEMP_MOVE) != 0) return -1;
  if (same_file_at_name(fd, source)) g_file_calls.unlink(source);
  return 0;
}
#endif

}  // namespace

int file_copy(const char* source, const char* destination) {
  int64_t size = 0;
  if (!destination || file_exists(source, &size) != 0 || size == 0) return -1;
  int in = file_open_read(source);
  if (in < 0) return -1;
  // Opened without truncation first: a copy onto the source itself must not
  // empty it.
  int out = open_file(destination, 0);
  struct stat sst, dst;
  if (out < 0 || fstat(in, &sst) != 0 || fstat(out, &dst) != 0 ||
      (sst.st_dev == dst.st_dev && sst.st_ino == dst.st_ino)) {
    if (out >= 0) close(out);
    close(in);
    return -1;
  }

  bool regular = S_ISREG(dst.st_mode);  // a device or pipe is written, never removed
  int ok = (!regular || ftruncate(out, 0) == 0) && copy_descriptor(in, out, size) == 0;
  close(in);
  if (close(out) != 0) ok = 0;
  if (!ok) {
    if (regular) g_file_calls.unlink(destination);  // no truncated copy is left behind
    return -1;
  }
  return 0;
}

int file_open_regular_rw(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // A file made here is this name's own from its first byte: a name
  // another gives it later gives nobody's bytes to write over, and no
  // check could forbid it.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILES_FILE_MODE);
  if (fd >= 0 || errno != EEXIST) return fd;
#if defined(_WIN32)
  // No name of a file open here can be removed or renamed while it is
  // open (the C runtime opens without FILE_SHARE_DELETE): the name and
  // the count read at one moment (file_at_name) tell that the file there
  // is this name's alone.
  fd = open_regular(path, O_RDWR);
  unsigned links = 0;
  if (fd >= 0 && !(file_at_name(fd, path, &links) && links == 1)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
#else
  // A file that was there is never written. Nothing the system answers
  // tells that, at one moment, the name names the file and the file has
  // no other name: a rename or removal at the name lowers the count before
  // the name leads elsewhere, so a second name of a file elsewhere, swapped
  // in and out at the name, passes a look at both. It is read only: a
  // regular file with no other name seen and no other open holding it is
  // copied into a new file of this name's own (FILES_TEMP_OWN), renamed
  // over the name.
  int in = open_regular(path, O_RDONLY);
  if (in < 0) return -1;
  struct stat st;
  int err = EINVAL;
  if (fstat(in, &st) == 0 && st.st_nlink == 1) {
    if (fd_hold(in) != 0) {
      err = EBUSY;
    } else {
      fd = copy_into_place_open(in, st.st_size, path, FILES_TEMP_OWN);
      err = errno;
      if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) {
        err = errno;
        close(fd);
        fd = -1;
      }
    }
  }
  close(in);
  if (fd < 0) errno = err;
  return fd;
#endif
}

int file_copy_into_place(const char* source, const char* destination) {
  if (!destination) {
    errno = EINVAL;
    return -1;
  }
  int in = file_open_regular(source);
  if (in < 0) return -1;
  int r = fd_copy_into_place(in, destination);
  int err = errno;
  close(in);
  errno = err;
  return r;
}

int fd_copy_into_place(int fd, const char* destination) {
  if (fd < 0 || !destination || fd_file_size(fd) <= 0) {
    errno = EINVAL;
    return -1;
  }
  return copy_whole_into_place(fd, destination, FILES_TEMP_COPY);
}

int file_place_held(int fd, const char* source, const char* destination) {
  if (fd < 0 || !source || !destination) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return -1;
  }
#if defined(_WIN32)
  // Windows moves no open file: the check comes just before the close.
  const bool own = same_file_at_name(fd, source);
  close(fd);
  if (!own) {
    errno = ESTALE;
    return -1;
  }
  if (file_move(source, destination) == 0) return 0;
  int err = errno;
  g_file_calls.unlink(source);
  errno = err;
  return -1;
#else
  int r = move_held(fd, source, destination);
  int err = errno;
  if (r != 0 && same_file_at_name(fd, source)) g_file_calls.unlink(source);
  close(fd);
  errno = err;
  return r;
#endif
}

namespace {

#if !defined(_WIN32)
// The folder of a take of path and the taken file's path in it, into
// folder and inside (PATH_MAX bytes each). 0, or -1 with errno set.
int take_names(const char* path, char* folder, char* inside) {
  if (file_take_folder(path, folder, PATH_MAX) < 0) return -1;
  int n = snprintf(inside, PATH_MAX, "%s/%s", folder, kTakenName);
  if (n < 0 || n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Where a taken file came from (take_into).
enum TakenFrom { TAKEN_IN_FOLDER, TAKEN_FROM_PATH, TAKEN_MADE };

// The name the folder open at d has now, into buf (size bytes): 0, or -1
// where the system does not tell it (or it does not fit).
int fd_path(int d, char* buf, size_t size) {
#if defined(__linux__)
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", d);
  const ssize_t n = readlink(link, buf, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) return -1;
  buf[n] = 0;
  return 0;
#elif defined(__APPLE__)
  return size >= PATH_MAX && fcntl(d, F_GETPATH, buf) != -1 ? 0 : -1;
#else
  (void)d;
  (void)buf;
  (void)size;
  return -1;
#endif
}

// Removes the take's folder d when it is empty: at its name when that
// still names it, else at the name it was moved to meanwhile, where the
// system tells that name (Linux, macOS). errno is kept.
void remove_take_folder(int d, const char* folder) {
  const int err = errno;
  char now[PATH_MAX];
  if (same_file_at_name(d, folder)) {
    rmdir(folder);
  } else if (fd_path(d, now, sizeof now) == 0 && same_file_at_name(d, now)) {
    rmdir(now);
  }
  errno = err;
}

// The take's folder: made (exclusively) or found left by a take that
// ended without removing it, open, held and still at its name. Only a
// folder this user alone can enter is taken. Where the file system takes
// no lock on a folder (an NFS client locks only files open for writing),
// the folder is taken unheld and *held is cleared: the file in it is held
// instead (hold_taken_file). A folder made here and not taken is removed.
// The descriptor, or -1 with errno EBUSY (another take holds it), EAGAIN
// (removed before it was held: try again), EACCES (not this user's private
// folder) or the cause.
int hold_take_folder(const char* folder, bool* held) {
  const bool made = g_file_calls.mkdir(folder, FILES_DIR_MODE) == 0;
  if (!made && errno != EEXIST) return -1;
  int d = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) {
    if (errno == ENOENT) errno = EAGAIN;
    return -1;
  }
  struct stat st;
  int err = 0;
  *held = true;
  if (fstat(d, &st) != 0) {
    err = errno;
  } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    err = EACCES;
  } else if (made && fchmod(d, FILES_DIR_MODE) != 0) {  // the umask may have taken the owner's rights
    err = errno;
  } else if (fd_hold(d) != 0) {
    if (errno == EWOULDBLOCK) err = EBUSY;
    else *held = false;
  }
  if (err == 0 && !same_file_at_name(d, folder)) err = EAGAIN;
  if (err != 0) {
    // Another take that holds a folder made here keeps it.
    if (made && err != EBUSY && err != EACCES) remove_take_folder(d, folder);
    close(d);
    errno = err;
    return -1;
  }
  return d;
}

// The file in the held folder d, judged by its descriptor: a regular file
// of this user whose only name is the one in d. Read-write, or -1 with
// errno EINVAL (no regular file), EPERM (another user's: its owner could
// read and change every byte written), EMLINK (another name), ENOENT (no
// name left: moved out of the folder and replaced meanwhile, where the
// folder is not held) or the cause.
int open_taken(int d) {
  struct stat st;
  if (fstatat(d, kTakenName, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd = openat(d, kTakenName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | kOpenNoWait);
  if (fd < 0 || (fd = keep_regular(fd)) < 0) return -1;
  const int err = fstat(fd, &st) != 0      ? errno
                  : st.st_uid != geteuid() ? EPERM
                  : st.st_nlink == 0       ? ENOENT
                  : st.st_nlink != 1       ? EMLINK
                                           : 0;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Puts the file in the folder d back at path (logged when it cannot be).
// errno is kept.
void give_back_from(int d, const char* path) {
  const int err = errno;
  if (g_file_calls.rename_at(d, kTakenName, AT_FDCWD, path) != 0) {
    LOG_E("Unable to give %s back to its name: %s (errno %d)\n", path, strerror(errno), errno);
  }
  errno = err;
}

// The file of a take that holds the folder d: the one in it, else the one
// at path moved in, else a new one. A file that cannot be taken goes back
// to path. Every name in the folder is reached through d, never through the
// folder's name, which whoever can write beside it may give another folder.
// The descriptor, or -1 with errno set; *from tells where the file came
// from.
int take_into(int d, const char* path, TakenFrom* from) {
  struct stat st;
  *from = TAKEN_IN_FOLDER;
  if (fstatat(d, kTakenName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    if (g_file_calls.rename_at(AT_FDCWD, path, d, kTakenName) != 0) {
      if (errno != ENOENT) return -1;
      *from = TAKEN_MADE;
      return openat(d, kTakenName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILES_FILE_MODE);
    }
    *from = TAKEN_FROM_PATH;
  }
  int fd = open_taken(d);
  // Gone from the folder: another take ended with it meanwhile.
  if (fd < 0 && errno != ENOENT) give_back_from(d, path);
  return fd;
}

// Holds the taken file fd where its folder d is taken unheld: 0 when held
// while it is still the file in d and d still at its name. -1 with errno
// EBUSY (another take holds it), EAGAIN (the file left the folder before
// it was held: try again), ESTALE (held, but the folder lost its name
// first) or the cause the file system takes no lock for.
int hold_taken_file(int d, int fd, const char* folder) {
  if (fd_hold(fd) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return -1;
  }
  struct stat held, named;
  if (fstat(fd, &held) != 0) return -1;
  if (fstatat(d, kTakenName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    errno = EAGAIN;
    return -1;
  }
  if (!same_file_at_name(d, folder)) {
    errno = ESTALE;
    return -1;
  }
  return 0;
}

// Ends a take: its folder removed when empty (remove_take_folder), both
// descriptors closed. errno is kept.
void end_take(FileTaken* taken, const char* folder) {
  const int err = errno;
  if (folder && taken->folder >= 0) remove_take_folder(taken->folder, folder);
  if (taken->fd >= 0) close(taken->fd);
  if (taken->folder >= 0) close(taken->folder);
  taken->fd = taken->folder = -1;
  errno = err;
}

// One try of file_take: the folder taken, the file taken into it and, where
// the folder cannot be held, the file held. A file that cannot be held for
// a cause (not another take's), or held after its folder lost its name,
// goes to the name (a made one is removed). 0, or -1 with errno set
// (EAGAIN: try again) and the take ended.
int take_once(const char* path, const char* folder, FileTaken* taken, TakenFrom* from) {
  bool held = true;
  const int d = hold_take_folder(folder, &held);
  if (d < 0) return -1;
  taken->folder = d;
  taken->fd = take_into(d, path, from);
  int r = taken->fd >= 0 ? 0 : -1;
  if (r == 0 && !held) {
    r = hold_taken_file(d, taken->fd, folder);
    if (r != 0 && errno != EBUSY && errno != EAGAIN) {
      const int err = errno == ESTALE ? EAGAIN : errno;
      if (*from == TAKEN_MADE) unlinkat(d, kTakenName, 0);
      else give_back_from(d, path);
      errno = err;
    }
  } else if (r != 0 && !held && (errno == EEXIST || errno == ENOENT)) {
    // Another take made the file first, or ended and took it or removed the
    // folder.
    errno = EAGAIN;
  }
  if (r != 0) end_take(taken, folder);
  return r;
}
#endif

}  // namespace

int file_take(const char* path, FileTaken* taken) {
  if (!taken) {
    errno = EINVAL;
    return -1;
  }
  taken->fd = taken->folder = -1;
  if (!path) {
    errno = EINVAL;
    return -1;
  }
#if defined(_WIN32)
  // The file at the name is taken there, once held while its name still
  // names it (a take that ended meanwhile moved it away).
  for (int tries = 0; tries < kTempTries; tries++) {
    int fd = file_open_regular_rw(path);
    if (fd < 0) return -1;
    const int held = fd_hold_at_name(fd, path);
    if (held == 0) {
      taken->fd = fd;
      return 0;
    }
    close(fd);
    if (held < 0) break;
  }
  errno = EBUSY;
  return -1;
#else
  char folder[PATH_MAX], inside[PATH_MAX];
  if (take_names(path, folder, inside) != 0) return -1;
  TakenFrom from = TAKEN_IN_FOLDER;
  int r = -1;
  for (int tries = 0; r != 0 && tries < kTempTries; tries++) {
    r = take_once(path, folder, taken, &from);
    if (r != 0 && errno != EAGAIN) return -1;
  }
  if (r != 0) {
    errno = EBUSY;
    return -1;
  }
  // Files of its own that an earlier form of this open copied the file
  // into, left by a killed process.
  if (from == TAKEN_FROM_PATH) file_temp_sweep(path, FILES_TEMP_OWN);
  return 0;
#endif
}

int file_give_back(FileTaken* taken, const char* path) {
  if (!taken || !path) {
    errno = EINVAL;
    return -1;
  }
#if defined(_WIN32)
  if (taken->fd >= 0) close(taken->fd);
  taken->fd = -1;
  return 0;
#else
  char folder[PATH_MAX], inside[PATH_MAX];
  const bool named = take_names(path, folder, inside) == 0;
  const int r = named && g_file_calls.rename_at(taken->folder, kTakenName, AT_FDCWD, path) == 0 ? 0 : -1;
  end_take(taken, named ? folder : nullptr);
  return r;
#endif
}

int file_taken_place(FileTaken* taken, const char* path, const char* destination) {
  if (!taken || !path || !destination) {
    errno = EINVAL;
    return -1;
  }
#if defined(_WIN32)
  const int fd = taken->fd;
  taken->fd = -1;
  return file_place_held(fd, path, destination);
#else
  char folder[PATH_MAX], inside[PATH_MAX];
  const bool named = take_names(path, folder, inside) == 0;
  int r = named ? 0 : -1;
  if (named && g_file_calls.rename_at(taken->folder, kTakenName, AT_FDCWD, destination) != 0) {
    r = errno == EXDEV ? copy_whole_into_place(taken->fd, destination, FILES_TEMP_MOVE) : -1;
    const int err = errno;
    unlinkat(taken->folder, kTakenName, 0);
    errno = err;
  }
  end_take(taken, named ? folder : nullptr);
  return r;
#endif
}

void file_taken_remove(FileTaken* taken, const char* path) {
  if (!taken || !path) return;
#if defined(_WIN32)
  if (taken->fd >= 0 && fd_at_name(taken->fd, path)) g_file_calls.unlink(path);
  if (taken->fd >= 0) close(taken->fd);
  taken->fd = -1;
#else
  char folder[PATH_MAX], inside[PATH_MAX];
  const bool named = take_names(path, folder, inside) == 0;
  if (named) unlinkat(taken->folder, kTakenName, 0);
  end_take(taken, named ? folder : nullptr);
#endif
}

int file_move(const char* source, const char* destination) {
  if (!source || !destination) {
    errno = EINVAL;
    return -1;
  }
  if (g_file_calls.rename(source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  int64_t size = 0;
  if (file_exists(source, &size) != 0) {
    errno = ENOENT;
    return -1;
  }
  return move_by_copy(source, destination, size);
}

int64_t fd_file_size(int fd) {
  off_t cur = lseek(fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  lseek(fd, cur, SEEK_SET);
  return end;
}

uint32_t file_read_number(const char* path) {
  char buf[32];
  int n = file_read_bytes(path, buf, (int)sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = skip_space(buf);
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > UINT32_MAX) return 0;
  }
  return (uint32_t)v;
}

int file_write_number(const char* path, uint32_t number) {
  char text[16];
  int len = snprintf(text, sizeof text, "%u", number);
  return file_write(path, text, (uint32_t)len) == len ? 0 : -1;
}

// ---- Directories and file status ------------------------------------------------

int mkdir_one(const char* path, mode_t mode) {
  if (g_file_calls.mkdir(path, mode) == 0) return chmod(path, mode) == 0 ? 0 : -1;
  if (errno == EEXIST) return dir_exists(path);
  return -1;
}

int mkdir_p(const char* path, mode_t mode, int parents_only) {
  if (str_is_blank(path)) return -1;
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  if (!parents_only) {
    if (g_file_calls.mkdir(path, mode) == 0) return chmod(path, mode) == 0 ? 0 : -1;
    if (errno == EEXIST) return dir_exists(path);
    if (errno != ENOENT) return -1;
  }
  if (path[0] != '/') return -1;
  size_t len = strlen(path);
  if (len >= kMkdirPathMax) return -1;
  char buf[kMkdirPathMax];
  memcpy(buf, path, len + 1);

  char* p = buf;
  for (;;) {
    while (*p == '/') p++;
    if (!*p) break;
    char* slash = strchr(p, '/');
    if (!slash) {
      if (!parents_only && mkdir_one(buf, mode) != 0) return -1;
      break;
    }
    *slash = 0;
    if (mkdir_one(buf, mode) != 0) return -1;
    *slash = '/';
    p = slash + 1;
  }
  return 0;
}

int mkdir_path(const char* path, mode_t mode) { return mkdir_p(path, mode, 0); }

int mkdir_default(const char* path) { return mkdir_path(path, FILES_DIR_MODE); }

int mkdir_parents(const char* path) { return mkdir_p(path, FILES_DIR_MODE, 1); }

int dir_ensure(const char* path) {
  if (!path) return -1;
  if (dir_exists(path) == 0) return 0;
  return g_file_calls.mkdir(path, FILES_DIR_MODE) == 0 ? 0 : -1;
}

int dir_exists(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : -1;
}

int file_exists(const char* path, int64_t* size_out) {
  struct stat st;
  if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if (size_out) *size_out = (int64_t)st.st_size;
    return 0;
  }
  if (size_out) *size_out = 0;
  return -1;
}

int64_t file_age(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return (int64_t)(time(nullptr) - st.st_mtime);
}

void* fd_map_shared(int fd, size_t size) {
#if defined(_WIN32)
  (void)fd;
  (void)size;
  return nullptr;
#else
  // The missing bytes are written, not left a hole: a store into a hole
  // would need space the disk may lack, which the system answers with a
  // signal that ends the process.
  const int64_t now = fd_file_size(fd);
  if (now < 0) return nullptr;
  for (uint64_t at = (uint64_t)now; at < size;) {
    static const char kZeros[4096] = {};
    const size_t part = size - at < sizeof kZeros ? (size_t)(size - at) : sizeof kZeros;
    const ssize_t n = pwrite(fd, kZeros, part, (off_t)at);
    if (n <= 0) return nullptr;
    at += (uint64_t)n;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
#endif
}

void fd_unmap(void* view, size_t size) {
#if !defined(_WIN32)
  if (view) munmap(view, size);
#else
  (void)view;
  (void)size;
#endif
}

int fd_touch(int fd) { return futimens(fd, nullptr) == 0 ? 0 : -1; }

int file_touch_now(const char* path) {
  int fd = file_open_read(path);
  if (fd < 0) return -1;
  int r = fd_touch(fd);
  close(fd);
  return r;
}

int file_touch(const char* path, uint32_t seconds) {
  if (file_exists(path, nullptr) != 0) return -1;
  file_touch_now(path);
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  time_t now = time(nullptr);
  return (now - st.st_mtime <= (time_t)seconds && now - st.st_atime <= (time_t)seconds) ? 0 : -1;
}

int file_is_symlink(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return -1;
  return S_ISLNK(st.st_mode) ? 1 : 0;
}

char* file_readlink(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return nullptr;
  size_t size = st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
  char* buf = static_cast<char*>(malloc(size));
  if (!buf) return nullptr;
  ssize_t n = readlink(path, buf, size);
  if (n < 0 || (size_t)n >= size) {
    free(buf);
    return nullptr;
  }
  buf[n] = 0;
  return buf;
}

int delete_file_in(const char* path, const char* folder) {
  path = skip_space(path);
  folder = skip_space(folder);
  if (str_is_blank(path)) return -1;
  if (!str_is_blank(folder)) {
    size_t flen = strlen(folder);
    size_t plen = strlen(path);
    if (plen <= flen || strncmp(path, folder, flen) != 0) return -1;
    if (folder[flen - 1] != '/' && path[flen] != '/') return -1;
    if (strchr(path + flen + 1, '/')) return -1;  // only files directly in the folder
  }
  if (g_file_calls.unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

int dir_walk(const char* folder, const char* pattern, void* user, dir_walk_fn callback) {
  if (!callback) return -1;
  return walk_folder(folder, pattern, user, callback, nullptr);
}

int dir_count_old(const char* folder, uint32_t seconds) {
  char path[FILES_WALK_PATH_MAX + 1];
  int base = walk_base(folder, path);
  if (base < 0 || dir_exists(path) != 0) return -1;
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  time_t now = time(nullptr);
  int count = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != nullptr) {
#if defined(KESTRO_MACOS) || defined(_WIN32)
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
#else
    if (e->d_name[0] == '.') continue;
#endif
    if (!walk_entry_path(path, base, e->d_name)) continue;
    struct stat st;
    if (stat(path, &st) != 0) break;
    if (!S_ISREG(st.st_mode) || now - st.st_atime <= (time_t)seconds) continue;
#if defined(KESTRO_MACOS) || defined(_WIN32)
    g_file_calls.unlink(path);  // the macOS and Windows builds clear them out
#endif
    count++;
  }
  closedir(dir);
  return count;
}

// ---- Advisory locks ----------------------------------------------------------------

int fd_lock_write(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &fl);
}

int file_lock_state(const char* path) {
  int fd = file_open_read(path);
  if (fd < 1) {
    if (fd == 0) close(fd);
    return -1;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  int r = fcntl(fd, F_GETLK, &fl);
  close(fd);
  if (r != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// ---- Temporary file names --------------------------------------------------------------

int temp_file_name(const char* folder, const char* prefix, const char* extension, char* buf, size_t size) {
  if (!extension) extension = "tmp";
  int len = format_temp_name(folder, prefix, "XXXXXX", extension, buf, size);
  if (len < 0) return -1;
  // mkstemps replaces the six X characters in front of ".<extension>" and
  // creates the file O_EXCL with mode 0600.
  int fd = mkstemps(buf, (int)strlen(extension) + 1);
  if (fd < 0) {
    buf[0] = 0;
    return -1;
  }
  close(fd);
  return len;
}

int fd_hold(int fd) { return g_file_calls.hold(fd); }

int fd_hold_at_name(int fd, const char* path) {
  if (fd_hold(fd) != 0) return -1;
  return same_file_at_name(fd, path) ? 0 : 1;
}

namespace {

bool hold_at_name(int fd, const char* path) { return fd_hold_at_name(fd, path) == 0; }

// Tries to make a new temporary at the pattern in buf and hold it.
int make_held(char* buf, size_t pattern_len) {
  memset(buf + pattern_len - FILES_TEMP_UNIQUE, 'X', FILES_TEMP_UNIQUE);
  // Exclusive, mode 0600 from the start (mkstemps with no suffix), and
  // closed on exec: a program started meanwhile would hold it on.
#if defined(_WIN32)
  int fd = mkstemps(buf, 0);
#else
  int fd = mkostemps(buf, 0, O_CLOEXEC);
#endif
  if (fd < 0) return -1;
  if (hold_at_name(fd, buf)) return fd;
  // A sweep took the new name before it was held: another name.
  close(fd);
  errno = EAGAIN;
  return -1;
}

}  // namespace

int file_name_fit(const char* name, size_t limit, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = 0;
  if (!name) return -1;
  const size_t len = strlen(name);
  const size_t fitted = len <= limit ? len : limit;
  if (fitted >= size || (len > limit && limit <= FILES_NAME_FIT_TAIL)) return -1;
  if (len <= limit) {
    memcpy(buf, name, len + 1);
    return (int)len;
  }
  size_t keep = limit - FILES_NAME_FIT_TAIL;
  while (keep > 0 && ((unsigned char)name[keep] & 0xC0) == 0x80) keep--;  // no character cut in two
  int n = snprintf(buf, size, "%.*s~%016llx", (int)keep, name, (unsigned long long)hash64(name, len, 0));
  return n;
}

namespace {

// The room a file's name has in the name of a temporary of kind beside it.
size_t temp_name_room(const char* kind) {
  const size_t fixed = strlen(FILES_TEMP_MARK) + strlen(kind) + 1 + FILES_TEMP_UNIQUE + FILES_TEMP_SIDE;
  return fixed < FILES_NAME_MAX ? FILES_NAME_MAX - fixed : 0;
}

}  // namespace

namespace {

// The name of path, shortened to room bytes (file_name_fit), followed by
// tail and the first more_max bytes of more, in path's folder, into buf.
// The length, or -1 with errno ENAMETOOLONG (buf empty).
int name_beside(const char* path, size_t room, const char* tail, const char* more, int more_max, char* buf,
                size_t size) {
  const char* slash = strrchr(path, '/');
  const size_t folder_len = slash ? (size_t)(slash + 1 - path) : 0;
  char name[FILES_NAME_MAX + 1];
  int fitted = file_name_fit(path + folder_len, room, name, sizeof name);
  int n = fitted < 0 ? -1 : snprintf(buf, size, "%.*s%s%s%.*s", (int)folder_len, path, name, tail, more_max, more);
  if (n < 0 || (size_t)n >= size) {
    buf[0] = 0;
    errno = ENAMETOOLONG;
    return -1;
  }
  return n;
}

}  // namespace

int file_temp_name(const char* path, const char* kind, const char* unique, char* buf, size_t size) {
  if (!path || !kind || !unique || !buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  char tail[64];
  int t = snprintf(tail, sizeof tail, FILES_TEMP_MARK "%s-", kind);
  if (t < 0 || (size_t)t >= sizeof tail) {
    buf[0] = 0;
    errno = ENAMETOOLONG;
    return -1;
  }
  return name_beside(path, temp_name_room(kind), tail, unique, (int)FILES_TEMP_UNIQUE, buf, size);
}

int file_take_folder(const char* path, char* buf, size_t size) {
  if (!path || !buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  const int n = name_beside(path, FILES_NAME_MAX - strlen(FILES_TAKE_MARK), FILES_TAKE_MARK, "", 0, buf, size);
  if (n >= 0 && (size_t)n + 1 + strlen(kTakenName) >= size) {
    buf[0] = 0;
    errno = ENAMETOOLONG;
    return -1;
  }
  return n;
}

int file_temp_beside(const char* path, const char* kind, char* buf, size_t size) {
  const int n = file_temp_name(path, kind, "XXXXXX", buf, size);
  if (n < 0) return -1;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempTries; tries++) {
    fd = make_held(buf, (size_t)n);
    if (fd < 0 && errno != EAGAIN) break;
  }
  if (fd < 0) buf[0] = 0;
  return fd;
}

int file_temp_take(const char* path) {
  // A FIFO or device under a temporary's name is passed by: an open that
  // waited on it would block every replace of its file for good.
  int fd = file_open_regular(path);
  if (fd >= 0 && !hold_at_name(fd, path)) {
    close(fd);
    return -1;
  }
  return fd;
}

int file_temp_take_each(const char* target, const char* kind, int (*take)(const char* path, int fd, void* arg),
                        void* arg) {
  char folder[PATH_MAX];
  if (!target || !kind || folder_part(target, folder, sizeof folder) != 0) return 0;
  const char* slash = strrchr(target, '/');
  const char* name = slash ? slash + 1 : target;
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  int count = 0;
  while (struct dirent* e = readdir(dir)) {
    size_t n = file_temp_beside_length(e->d_name, name, kind);
    if (n == 0 || e->d_name[n] != 0) continue;
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (len <= 0 || (size_t)len >= sizeof path) continue;
    int fd = file_temp_take(path);
    if (fd >= 0) count += take(path, fd, arg);
  }
  closedir(dir);
  return count;
}

namespace {

int remove_taken(const char* path, int fd, void*) {
  const int removed = g_file_calls.unlink(path) == 0;
  close(fd);
  return removed;
}

}  // namespace

int file_temp_sweep(const char* target, const char* kind) {
  const int removed = file_temp_take_each(target, kind, remove_taken, nullptr);
  if (removed) LOG_E("removed %d stale %s temporaries of %s\n", removed, kind, target);
  return removed;
}

size_t file_temp_beside_length(const char* name, const char* target, const char* kind) {
  if (!name || !kind) return 0;
  char marker[64];
  int m = snprintf(marker, sizeof marker, FILES_TEMP_MARK "%s-", kind);
  if (m <= 0 || (size_t)m >= sizeof marker) return 0;
  char fitted[FILES_NAME_MAX + 1];
  if (target && file_name_fit(target, temp_name_room(kind), fitted, sizeof fitted) < 0) return 0;
  if (target) target = fitted;
  for (const char* at = strstr(name, marker); at; at = strstr(at + 1, marker)) {
    size_t before = (size_t)(at - name);
    if (target ? (before != strlen(target) || strncmp(name, target, before) != 0) : before == 0) continue;
    const char* unique = at + m;
    size_t k = 0;
    while (k < FILES_TEMP_UNIQUE && isalnum((unsigned char)unique[k])) k++;
    if (k == FILES_TEMP_UNIQUE) return before + (size_t)m + k;
  }
  return 0;
}

int temp_file_name_random(const char* folder, const char* prefix, const char* extension, char* buf, size_t size) {
  char unique[16];
  snprintf(unique, sizeof unique, "%u", random32());
  return format_temp_name(folder, prefix, unique, extension, buf, size);
}

// ---- Names from paths and URLs ---------------------------------------------------------

int path_file_name(const char* path, char* buf, size_t size) {
  if (!buf) return -1;
  buf[0] = 0;
  if (str_is_blank(path)) return -1;
  const char* slash = strrchr(path, '/');
  if (!slash) return -1;
  const char* name = slash + 1;
  size_t len = strcspn(name, ";");
  return copy_limited(buf, name, len, size ? (long)size - 1 : LONG_MAX);
}

int url_file_extension(const char* url, char* buf, size_t size) {
  if (!buf) return -1;
  buf[0] = 0;
  if (str_is_blank(url)) return -1;
  long room = size ? (long)size - 1 : LONG_MAX;
  int scheme;
  const char* rest = skip_http_scheme(url, &scheme);
  const char* name = rest;
  const char* slash = strrchr(rest, '/');
  if (slash) {
    name = slash + 1;
  } else if (scheme) {
    return copy_limited(buf, "html", 4, room);
  }

  size_t cut = strcspn(name, "#;");
  bool at_mark = name[cut] != 0;
  size_t end = at_mark ? cut : strnlen(name, kExtensionSearchMax);
  const char* dot = nullptr;
  for (size_t i = end; i > 0; i--) {
    if (name[i - 1] == '.') {
      dot = name + i - 1;
      break;
    }
  }
  if (!dot) return scheme ? copy_limited(buf, "html", 4, room) : -1;
  const char* ext = dot + 1;
  size_t len = (size_t)(name + end - ext);
  // An extension cut at '#' or ';' needs one character of room more.
  if (at_mark && size) room = (long)size - 2;
  return copy_limited(buf, ext, len, room);
}

int url_file_extension_any(const char* url, char* buf) { return url_file_extension(url, buf, 256); }

int url_file_name(const char* url, char* buf, size_t size, int without_extension) {
  if (!buf || size < 2) {
    if (buf && size) buf[0] = 0;
    return -1;
  }
  buf[0] = 0;
  if (str_is_blank(url)) return -1;
  int scheme;
  const char* rest = skip_http_scheme(url, &scheme);
  const char* slash = strrchr(rest, '/');
  size_t rest_len = strlen(rest);
  const char* name;
  if (!slash || rest[rest_len - 1] == '/') {
    if (scheme) {
      name = without_extension ? "index" : "index.html";
    } else if (slash) {
      return 0;  // a folder path: no file name
    } else {
      name = rest;
    }
  } else {
    name = slash + 1;
  }
  size_t len = strcspn(name, "#");
  if (len > size - 2) len = size - 2;
  memcpy(buf, name, len);
  buf[len] = 0;
  if (without_extension) {
    char* dot = strrchr(buf, '.');
    if (dot) *dot = 0;
  }
  return 0;
}

int path_strip_fragment(char* text) {
  if (str_is_blank(text)) return -1;
  char* hash = strchr(text, '#');
  if (hash) *hash = 0;
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == '/') text[--len] = 0;
  return 0;
}

const char* strip_file_scheme(const char* text) {
  if (!text) return nullptr;
  if (strncmp(text, "file:///", 8) == 0) return text + 7;
  if (strncmp(text, "file://localhost/", 17) == 0) return text + 16;
  return text;
}

char* home_dir_copy(void) {
  const char* home = getenv("HOME");
  if (!str_is_blank(home)) return str_duplicate(home);
#if defined(_WIN32)
  return nullptr;  // no password database
#else
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = n > 0 ? (size_t)n : 16384;
  char* scratch = static_cast<char*>(malloc(size));
  if (!scratch) return nullptr;
  struct passwd pw;
  struct passwd* found = nullptr;
  char* copy = nullptr;
  if (getpwuid_r(getuid(), &pw, scratch, size, &found) == 0 && found && found->pw_dir)
    copy = str_duplicate(found->pw_dir);
  free(scratch);
  return copy;
#endif
}
