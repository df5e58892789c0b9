// C-library functions that the Windows C runtime lacks, for the Windows build.
//
// The shared sources call these by their POSIX names. mingw-w64 declares some
// of them itself (asprintf, vasprintf, ctime_r, usleep), so this layer defines
// every one under a private win_ name and maps the POSIX name onto it here, in
// one place: include this header (it includes the system headers that declare
// the originals first) and the call reaches the layer's version.
//
// Results follow POSIX: -1 or NULL on failure with errno set (the socket
// error of winsock where a function says so). Every function is reentrant
// except through the C runtime calls it makes (_tzset in strptime).
#pragma once

#if defined(_WIN32)

// The shared sources use std::min and std::max: windows.h must not define
// them as macros. winsock2.h must come before windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// One buffer of writev, as in <sys/uio.h>.
struct iovec {
  void* iov_base;  // first byte
  size_t iov_len;  // bytes
};

// ---- Texts --------------------------------------------------------------------

// Formats into a heap text of exactly the needed size (freed by the caller
// with free); the text's length. On failure *out is NULL and the result -1.
int win_asprintf(char** out, const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
int win_vasprintf(char** out, const char* format, va_list args) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 0)));
// The first place where needle occurs in haystack ignoring ASCII case; the
// haystack itself for an empty needle; NULL when there is none.
char* win_strcasestr(const char* haystack, const char* needle);
// Heap copy (freed with free) of at most n bytes of text and a NUL; NULL for
// NULL or when memory runs out.
char* win_strndup(const char* text, size_t n);
// The last byte c among the first n of data; NULL when there is none.
void* win_memrchr(const void* data, int c, size_t n);
// The first place where needle (needle_n bytes) occurs in data (n bytes);
// data itself for an empty needle; NULL when there is none.
void* win_memmem(const void* data, size_t n, const void* needle, size_t needle_n);
// Seeds the C runtime's rand.
void win_srandom(unsigned int seed);
// Shell-style matching of the whole text: '*', '?', bracket sets ("[a-z]",
// "[!0-9]") and '\\' escapes. With WIN_FNM_PERIOD a leading period of the
// text matches only a period of the pattern. 0 on a match, else
// WIN_FNM_NOMATCH.
enum { WIN_FNM_NOMATCH = 1, WIN_FNM_PERIOD = 4 };
int win_fnmatch(const char* pattern, const char* text, int flags);

// ---- Times --------------------------------------------------------------------

// Parses text by format into tm (fields the format does not name are left
// as they are); the position after the parsed text, or NULL on a mismatch.
// English day and month names, ignoring case; see compat_time.cpp for the
// conversions.
char* win_strptime(const char* text, const char* format, struct tm* tm);
// The local time of *seconds as "Sun Nov 6 08:49:37 1994\n" into buffer (at
// least 32 bytes); the buffer, or NULL when the time cannot be converted.
char* win_ctime_r(const time_t* seconds, char* buffer);
// Sleeps whole milliseconds (less than one sleeps 0); 0.
int win_usleep(useconds_t microseconds);

// ---- Descriptors and sockets --------------------------------------------------

// The errno value of the C runtime for a Windows error code (EIO for codes
// without one).
int win_error_to_errno(unsigned long code);
// Writes the buffers in order. To a socket each buffer is sent in full; to a
// file a short write ends the call. The bytes written; -1 with errno when
// nothing could be written.
ssize_t win_writev(int descriptor, const struct iovec* buffers, int count);
// open, always in binary mode (the shared code writes bytes, never text to
// translate); a mode gives only the owner's read and write bits. The
// descriptor, or -1 with errno.
int win_open(const char* path, int flags, ...);
// Flushes the file's buffers to the disk. 0, or -1 with errno.
int win_fsync(int descriptor);
int win_fdatasync(int descriptor);
// Read and write at offset; the file position stays where it was. The bytes
// moved, or -1 with errno.
ssize_t win_pread(int descriptor, void* buffer, size_t size, off_t offset);
ssize_t win_pwrite(int descriptor, const void* data, size_t size, off_t offset);
// poll over select (at most FD_SETSIZE sockets per set). Entries with
// descriptor -1 are skipped; every other entry is watched for errors too.
// select's result: the number of ready sockets, 0 on time-out, -1 with the
// socket error.
int win_poll(struct pollfd* entries, unsigned long count, int timeout_ms);

// The calls writev makes, so that a test can force short writes and sends.
// win_set_write_calls (NULL) restores send and _write. Set it while no
// thread writes: the calls are read without a lock.
struct WinWriteCalls {
  int(WSAAPI* send)(SOCKET socket, const char* data, int size, int flags);  // as send
  int (*write)(int descriptor, const void* data, unsigned int size);        // as _write
};
void win_set_write_calls(const struct WinWriteCalls* calls);

// ---- POSIX names ---------------------------------------------------------------

#undef asprintf
#undef vasprintf
#undef ctime_r
#undef usleep
#define asprintf win_asprintf
#define vasprintf win_vasprintf
#define strcasestr win_strcasestr
#define strndup win_strndup
#define srandom win_srandom
#define memrchr win_memrchr
#define memmem win_memmem
#define fnmatch win_fnmatch
#define FNM_NOMATCH WIN_FNM_NOMATCH
#define FNM_PERIOD WIN_FNM_PERIOD
#define strptime win_strptime
#define ctime_r win_ctime_r
#define usleep win_usleep
#define writev win_writev
#define fsync win_fsync
#define fdatasync win_fdatasync
#define pread win_pread
#define pwrite win_pwrite
#define poll win_poll

#endif  // _WIN32

// The system services, mapped the same way.
#include "system.h"
