// The system calls through which the file functions (runtime/files.h) write,
// flush, rename, make directories, remove files and hold open files.
//
// They are the system's own. Tests that make a file call fail (a full or
// read-only disk) replace an entry for their scope and put the system's back;
// nothing else changes the table. The table is internal: the shared library
// does not export it, so an application cannot reach it.
#pragma once

#include <sys/types.h>

struct FileCalls {
  ssize_t (*write)(int fd, const void* data, size_t n);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  // from in the folder open at from_dir to to in the one at to_dir (AT_FDCWD:
  // the working folder; Windows: the names alone)
  int (*rename_at)(int from_dir, const char* from, int to_dir, const char* to);
  int (*mkdir)(const char* path, mode_t mode);
  int (*unlink)(const char* path);
  int (*hold)(int fd);  // fd_hold's lock on the open file: 0, or -1 with errno (EWOULDBLOCK: another open holds it)
};

// The calls in use (the system's at start).
extern FileCalls g_file_calls;
// The system's own calls, to put back.
extern const FileCalls kSystemFileCalls;
