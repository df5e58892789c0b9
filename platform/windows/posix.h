// What the shared sources see first in the Windows build (the DLL build
// includes it ahead of every shared source): the C-library replacements and
// system services (compat.h), the socket calls (socket_calls.h), and files
// opened in binary mode, as on POSIX systems.
#pragma once

#if defined(_WIN32)

// The shared sources draw nothing: without GDI's declarations, names such as
// TextOutA stay free for them.
#ifndef NOGDI
#define NOGDI
#endif

#include "compat.h"
#include "socket_calls.h"

#include <fcntl.h>
#include <io.h>

// Flags with no meaning on Windows: no symbolic links are followed by the
// layer's opens (is_symlink_mode), and no program is executed.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

#define open win_open

// Windows has no fork: there is no child to prepare.
#undef pthread_atfork
inline int win_pthread_atfork(void (*)(void), void (*)(void), void (*)(void)) { return 0; }
#define pthread_atfork win_pthread_atfork

#endif  // _WIN32
