// Folders and directory reading of the Windows build: mkdir without a mode,
// the file-mode test for links, and directory streams over FindFirstFileA.
#define _CRT_RAND_S  // rand_s: the system's secure generator, for file names
#include "compat.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// errno for a failed CreateFileA on the folder.
int open_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_PATH_NOT_FOUND: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return ENFILE;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return static_cast<int>(code);
  }
}

// Starts or continues the search; 0, or -1 when it cannot start or ended.
int next_found(WinDir* stream) {
  if (stream->finished) return -1;
  // An invalid handle here means the search has not begun. FindFirstFileA already fills in the
  // first entry, so that call returns without going on to FindNextFileA.
  if (stream->search == INVALID_HANDLE_VALUE) {
    // win_opendir limits the path to MAX_PATH - 1 characters; with the backslash, the star and the
    // NUL that makes exactly MAX_PATH + 2 bytes, so the pattern is never cut.
    char pattern[MAX_PATH + 2];
    snprintf(pattern, sizeof(pattern), "%s\\*", stream->path);
    stream->search = FindFirstFileA(pattern, &stream->found);
    if (stream->search != INVALID_HANDLE_VALUE) return 0;
  } else if (FindNextFileA(stream->search, &stream->found)) {
    return 0;
  }
  // Set after a failed start too: the handle is still invalid then, and without the flag the next
  // readdir would begin the search again.
  stream->finished = 1;
  return -1;
}

const char kNameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const int kNameTries = 100;

// A descriptor that is not open gives -1, which as a HANDLE equals INVALID_HANDLE_VALUE; file_lock
// and win_fchmod test for that.
HANDLE file_handle(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

// The whole file: from byte 0, as far as a lock can reach.
const DWORD kWholeLow = 0xFFFFFFFF, kWholeHigh = 0xFFFFFFFF;

int lock_whole(HANDLE h, int exclusive) {
  // The zeroed offset makes the range begin at byte 0. unlock_whole must name the same start and
  // length, since UnlockFileEx releases only a range that matches the locked one.
  OVERLAPPED at = {};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(h, flags, 0, kWholeLow, kWholeHigh, &at) ? 0 : -1;
}

int unlock_whole(HANDLE h) {
  OVERLAPPED at = {};
  return UnlockFileEx(h, 0, kWholeLow, kWholeHigh, &at) ? 0 : -1;
}

// F_SETLK and F_GETLK on the whole file.
int file_lock(int descriptor, int command, struct win_flock* lock) {
  HANDLE h = file_handle(descriptor);
  if (h == INVALID_HANDLE_VALUE || !lock) {
    errno = EBADF;
    return -1;
  }
  if (command == WIN_F_GETLK) {
    // The probe really takes the lock and gives it back at once. A refusal says nothing about the
    // holder's kind, so a shared holder also reads as F_WRLCK.
    if (lock_whole(h, lock->l_type == WIN_F_WRLCK) == 0) {
      unlock_whole(h);
      lock->l_type = WIN_F_UNLCK;
    } else {
      lock->l_type = WIN_F_WRLCK;
    }
    return 0;
  }
  int r = lock->l_type == WIN_F_UNLCK ? unlock_whole(h) : lock_whole(h, lock->l_type == WIN_F_WRLCK);
  if (r != 0) errno = EAGAIN;
  return r;
}

}  // namespace

int win_mkdir(const char* path, mode_t) { return _mkdir(path); }

int is_symlink_mode(unsigned int) { return 0; }

WinDir* win_opendir(const char* path) {
  size_t length = strlen(path);
  if (length >= MAX_PATH) {  // a cut path would name another folder
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Opened without access rights, only to learn whether the path exists and to get an error code;
  // CreateFileA opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = open_error(GetLastError());
    return nullptr;
  }
  CloseHandle(h);
  auto* stream = static_cast<WinDir*>(calloc(1, sizeof(WinDir)));
  if (!stream) {
    errno = ENOMEM;
    return nullptr;
  }
  // calloc leaves a null handle, which next_found would take for a search already under way.
  stream->search = INVALID_HANDLE_VALUE;
  memcpy(stream->path, path, length + 1);
  return stream;
}

struct win_dirent* win_readdir(WinDir* stream) {
  if (!stream || next_found(stream) != 0) return nullptr;
  snprintf(stream->entry.d_name, sizeof(stream->entry.d_name), "%s", stream->found.cFileName);
  return &stream->entry;
}

int win_closedir(WinDir* stream) {
  if (!stream) return 0;
  if (stream->search != INVALID_HANDLE_VALUE) FindClose(stream->search);
  free(stream);
  return 0;
}

int win_dirfd(WinDir*) {
  errno = ENOTSUP;
  return -1;
}

ssize_t win_readlink(const char*, char*, size_t) {
  errno = EINVAL;
  return -1;
}

int win_futimens(int descriptor, const struct timespec* times) {
  if (times) {
    errno = EINVAL;
    return -1;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The null argument leaves the creation time as it is.
  if (!SetFileTime(file_handle(descriptor), nullptr, &now, &now)) {
    errno = win_error_to_errno(GetLastError());
    return -1;
  }
  return 0;
}

int win_mkstemps(char* path_template, int suffix_length) {
  size_t length = strlen(path_template);
  // The length is tested first, so that the comparison cannot begin before the string. For
  // "logXXXXXX.tmp" with suffix 4, 13 - 4 - 6 puts the letters at index 3.
  if (suffix_length < 0 || length < static_cast<size_t>(suffix_length) + 6 ||
      strncmp(path_template + length - suffix_length - 6, "XXXXXX", 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  char* name = path_template + length - suffix_length - 6;
  for (int attempt = 0; attempt < kNameTries; attempt++) {
    for (int i = 0; i < 6; i++) {
      unsigned int r = 0;
      rand_s(&r);
      // The - 1 leaves out the array's NUL, so the index runs from 0 to 61: r = 64 gives 2, the
      // letter c.
      name[i] = kNameLetters[r % (sizeof(kNameLetters) - 1)];
    }
    // _O_EXCL makes the existence test and the creation one step, so two callers cannot both get
    // the same name.
    int fd = _open(path_template, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    // Only a name already in use is worth another try; after the last one errno is still EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int win_fcntl(int descriptor, int command, ...) {
  va_list args;
  va_start(args, command);
  int r = -1;
  if (command == WIN_F_GETFL) {
    r = 0;
  } else if (command == WIN_F_SETFL) {
    // The type read from args depends on the command: an int here, a win_flock pointer for the
    // lock commands.
    u_long on = (va_arg(args, int) & WIN_O_NONBLOCK) ? 1 : 0;
    r = ioctlsocket(static_cast<SOCKET>(descriptor), FIONBIO, &on) == 0 ? 0 : -1;
    if (r != 0) errno = EBADF;
  } else if (command == WIN_F_GETLK || command == WIN_F_SETLK) {
    r = file_lock(descriptor, command, va_arg(args, struct win_flock*));
  } else {
    errno = EINVAL;
  }
  va_end(args);
  return r;
}

int win_fchmod(int descriptor, mode_t) {
  if (file_handle(descriptor) == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return 0;
}
