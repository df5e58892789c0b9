/*
 * Swaps the runtime's hold call for one that looks at the descriptor's type and either fails with
 * the chosen errno or passes the call on to the system's.
 */
#include "support/hold_refusal.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "runtime/file_calls.h"

namespace {

std::atomic<int> g_error{0};
std::atomic<bool> g_files{false};

int refusing_hold(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || g_files.load())) {
    errno = g_error.load();
    return -1;
  }
  return kSystemFileCalls.hold(fd);
}

}  // namespace

HoldRefusal::HoldRefusal(int error, bool files) {
  g_error = error;
  g_files = files;
  // Installed last, so the new function finds both settings in place.
  g_file_calls.hold = refusing_hold;
}

HoldRefusal::~HoldRefusal() { g_file_calls.hold = kSystemFileCalls.hold; }
