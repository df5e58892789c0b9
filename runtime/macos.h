// The macOS system interfaces that the runtime's macOS paths call: the Mach
// clock, the interface-address list, the dispatch semaphore and the TCP
// keep-alive option names. On macOS these are the system's own headers; the
// stand-in build takes them from platform/macos/standin.h, which supplies
// them on Linux together with the seams its tests use.
//
// Include only inside #if defined(KESTRO_MACOS) (runtime/platform.h).
#pragma once

#include "runtime/platform.h"

#if defined(KESTRO_MACOS_STANDIN)
#include "platform/macos/standin.h"
// The timed lock's sleep: the stand-in's counting sleep.
#define MACOS_LOCK_SLEEP_MS standin_sleep_ms
#else
#include <dispatch/dispatch.h>
#include <ifaddrs.h>
#include <mach/mach_time.h>
#include <netinet/tcp.h>
#define MACOS_LOCK_SLEEP_MS sleep_ms
#endif
