// POSIX and Linux system services for the Windows build: local address,
// keep-alive values, network start-up, socket pairs, folders, directory
// reading, file-mode tests, clocks and signals.
//
// As in compat.h (which includes this header), each service is defined under
// a private win_ name and the POSIX name is mapped onto it below, after the
// system headers that declare the originals, so the shared sources call the
// layer's version by the usual name. socket_init and get_ipaddress keep the
// names runtime/socket.h gives them: on Windows this layer defines them.
//
// Results follow POSIX: -1 or NULL with errno (or the socket error where a
// function says so).
#pragma once

#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <direct.h>
#include <dirent.h>
#include <io.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// ---- Network ------------------------------------------------------------------

// The host's IPv4 address (network order) into out (when given): 0 for an
// address of a wired or wireless adapter that is up, 1 for one of another
// adapter that is up (the loopback adapter, 127.0.0.1 and 0.0.0.0 never
// count), -1 when there is none or the adapters cannot be read.
int get_ipaddress(uint32_t* out);
// 1 when the address (port aside) is one of an adapter's unicast addresses,
// an IPv4 one also as ::ffff:a.b.c.d; 0 when not; -1 when the adapters
// cannot be read (runtime/socket.h declares it for every platform).
int sockaddr_is_own(const struct sockaddr* addr);
// Starts winsock 2.2 once per process. Concurrent first callers wait for the
// start; every caller gets its result: 0, or -1 when it failed (a failed
// start is not tried again).
int socket_init(void);
// A start that runs once per process, as socket_init's: the first caller runs
// start, concurrent callers wait for it to end, and every caller gets its
// result. Initialise with WIN_ONCE_START (fn).
struct WinOnceStart {
  INIT_ONCE once;      // the guard
  int result;          // start's result, once it ran
  int (*start)(void);  // 0, or -1 on failure
};
#define WIN_ONCE_START(fn) \
  { INIT_ONCE_STATIC_INIT, -1, fn }
int win_once_start(WinOnceStart* start);
// Keep-alive on, first probe after idle_s and then every interval_s seconds
// (SIO_KEEPALIVE_VALS). 0, or -1 with the socket error.
int win_set_keepalive_values(int socket, int idle_s, int interval_s);
// Two connected TCP sockets over 127.0.0.1: pair[0] the connecting one,
// pair[1] the accepted one. Only the layer's own connecting socket is taken:
// a connection from anywhere else is closed and accepting goes on, for at
// most WIN_SOCKETPAIR_ACCEPT_MS. The domain and protocol are ignored. 0, or
// -1 with both entries -1 and the socket error set.
enum { WIN_SOCKETPAIR_ACCEPT_MS = 5000 };
int win_socketpair(int domain, int type, int protocol, int pair[2]);
// Called with the listener's address once it listens, before the layer
// connects to it (NULL: none). For tests: set it while no thread makes a pair.
void win_set_socketpair_listening(void (*listening)(const struct sockaddr_in* listener));

// ---- Folders and files --------------------------------------------------------

// _mkdir: the mode is ignored. 0, or -1 with errno.
int win_mkdir(const char* path, mode_t mode);
// Windows files have no symbolic-link mode: always 0.
int is_symlink_mode(unsigned int mode);

// One directory entry: the name only.
struct win_dirent {
  char d_name[MAX_PATH];  // the entry's name
};
// A directory stream: from win_opendir to win_closedir. Each stream has its
// own entry, so streams on several threads do not disturb each other.
struct WinDir {
  HANDLE search;            // FindFirstFileA's handle; INVALID_HANDLE_VALUE before the first readdir
  int finished;             // 1 once the search ended or could not start
  char path[MAX_PATH];      // the folder
  WIN32_FIND_DATAA found;   // the last entry found
  struct win_dirent entry;  // what readdir hands out
};
// NULL with errno: ENOENT (missing), ENOTDIR (the path's folder is missing),
// ENFILE, EACCES, ENAMETOOLONG (a path that does not fit MAX_PATH bytes), or
// the Windows error code itself for other failures.
WinDir* win_opendir(const char* path);
// The next entry, valid until the next readdir on the stream; NULL at the
// end, when the search cannot start, or for a NULL stream.
struct win_dirent* win_readdir(WinDir* stream);
// Ends the search and frees the stream; 0.
int win_closedir(WinDir* stream);

// No descriptor behind a directory stream: -1 with errno ENOTSUP (an fstat
// of it fails, so folder walks go without device and inode numbers).
int win_dirfd(WinDir* stream);
// Windows files are no links: -1 with errno EINVAL.
ssize_t win_readlink(const char* path, char* buffer, size_t size);
// Access and modification times of the open file set to now; only NULL
// times are taken (else -1 with errno EINVAL). 0, or -1 with errno.
int win_futimens(int descriptor, const struct timespec* times);
// Replaces the six 'X' in front of the last suffix_length characters of
// template with random letters and digits and creates that file (read and
// write, only if it did not exist, binary). The descriptor, or -1 with
// errno (EINVAL for a template without them, EEXIST when every try met an
// existing file).
int win_mkstemps(char* path_template, int suffix_length);

// Whole-file locks of fcntl over LockFileEx: F_SETLK takes (F_RDLCK shared,
// F_WRLCK exclusive) or drops (F_UNLCK) the lock without waiting; F_GETLK
// sets l_type to F_UNLCK when the lock asked for could be taken, else to
// F_WRLCK. F_GETFL gives 0; F_SETFL only accepts O_NONBLOCK for a socket
// (ioctlsocket). Other commands: -1 with errno EINVAL.
struct win_flock {
  short l_type;    // F_RDLCK, F_WRLCK or F_UNLCK
  short l_whence;  // ignored: the whole file
  off_t l_start;   // ignored
  off_t l_len;     // ignored
  int l_pid;       // 0
};
enum { WIN_F_GETFL = 3, WIN_F_SETFL = 4, WIN_F_GETLK = 5, WIN_F_SETLK = 6 };
enum { WIN_F_RDLCK = 0, WIN_F_WRLCK = 1, WIN_F_UNLCK = 2 };
enum { WIN_O_NONBLOCK = 0x1000000 };  // no open flag of the C runtime
int win_fcntl(int descriptor, int command, ...);

// ---- Clocks -------------------------------------------------------------------

// Wall-clock time in whole milliseconds; the zone is not filled. 0.
int win_gettimeofday(struct timeval* tv, void* zone);
// id 0: wall-clock time; ids 1 and 4: the monotonic performance counter;
// any other id: -1 with errno EINVAL. 0 on success.
int win_clock_gettime(int id, struct timespec* ts);

// ---- Signals ------------------------------------------------------------------

typedef uint32_t win_sigset_t;
// The handler is all that Windows keeps; mask and flags are ignored.
struct win_sigaction {
  void (*sa_handler)(int);  // SIG_DFL, SIG_IGN or a function
  win_sigset_t sa_mask;     // ignored
  int sa_flags;             // ignored
};
enum { WIN_SA_SIGINFO = 4 };
// Installs action's handler for a signal above 0 (with signal()) and stores
// the previous one in old when given; a NULL action only reads the handler.
// -1 with errno EINVAL for a signal that is not positive or that signal()
// refuses; 0.
int win_sigaction(int sig, const struct win_sigaction* action, struct win_sigaction* old);
// Zeroes the set; -1 with errno EINVAL for NULL.
int win_sigemptyset(win_sigset_t* set);

// Errors the shared code names that the C runtime has no number for.
#ifndef EHOSTDOWN
#define EHOSTDOWN 150
#endif
#ifndef ESTALE
#define ESTALE 151
#endif

// Windows access rights are the folder's (the user's own application-data
// folder): the mode is not kept. 0 for an open descriptor, else -1 with
// errno EBADF.
int win_fchmod(int descriptor, mode_t mode);

// Signal numbers the shared code names. Windows delivers neither: a handler
// for them is refused (win_sigaction gives -1), which the callers accept.
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SIGUSR2
#define SIGUSR2 12
#endif

// Error lines of this layer, "E<time>(<thread>)(<function>): <text>". The
// logging layer above defines it; the layer's own tests define their own.
void win_log_error(const char* function, const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));

// ---- POSIX names ---------------------------------------------------------------

#undef mkdir
#undef gettimeofday
#undef clock_gettime
#define set_keepalive_values win_set_keepalive_values
#define socketpair win_socketpair
#define mkdir win_mkdir
#define S_ISLNK(mode) is_symlink_mode(mode)
#define lstat stat
#define DIR WinDir
#define dirent win_dirent
#define opendir win_opendir
#define readdir win_readdir
#define closedir win_closedir
#define fchmod win_fchmod
#define dirfd win_dirfd
#define readlink win_readlink
#define futimens win_futimens
#define mkstemps win_mkstemps
#define flock win_flock
#define fcntl win_fcntl
#define F_GETFL WIN_F_GETFL
#define F_SETFL WIN_F_SETFL
#define F_GETLK WIN_F_GETLK
#define F_SETLK WIN_F_SETLK
#define F_RDLCK WIN_F_RDLCK
#define F_WRLCK WIN_F_WRLCK
#define F_UNLCK WIN_F_UNLCK
#define O_NONBLOCK WIN_O_NONBLOCK
#define gettimeofday win_gettimeofday
#define clock_gettime win_clock_gettime
#define sigset_t win_sigset_t
#define sigaction win_sigaction
#define sigemptyset win_sigemptyset
#define SA_SIGINFO WIN_SA_SIGINFO

#endif  // _WIN32
