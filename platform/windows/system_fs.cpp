// Folders and directory reading of the Windows build: mkdir without a mode,
// the file-mode test for links, and directory streams over FindFirstFileA.
#include "compat.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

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
  if (stream->search == INVALID_HANDLE_VALUE) {
    char pattern[MAX_PATH + 2];
    snprintf(pattern, sizeof(pattern), "%s\\*", stream->path);
    stream->search = FindFirstFileA(pattern, &stream->found);
    if (stream->search != INVALID_HANDLE_VALUE) return 0;
  } else if (FindNextFileA(stream->search, &stream->found)) {
    return 0;
  }
  stream->finished = 1;
  return -1;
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
